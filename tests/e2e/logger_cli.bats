#!/usr/bin/env bats
# velmora_fw_logger: command line, card choice and exit statuses.

load common

@test "usage: no arguments, -h, unknown option, missing argument" {
    host
    expect logger_usage 1 -- velmora_fw_logger
    expect logger_usage 1 -- velmora_fw_logger -h
    expect logger_usage 1 -- velmora_fw_logger --help
    expect logger_unknown_option 1 -- velmora_fw_logger -x
    expect logger_missing_argument 1 -- velmora_fw_logger -d
}
