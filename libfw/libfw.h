// SPDX-License-Identifier: GPL-2.0-or-later
// Device access library shared by velmora_fw_updater and velmora_fw_logger:
// the card's channels and DMA transfers, and the shell commands that discover
// and reset cards. The driver interface itself is uapi/npu_ioctl.h, the card npu_card.h.
#ifndef VELMORA_LIBFW_H
#define VELMORA_LIBFW_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "npu_card.h"
#include "uapi/npu_ioctl.h"

// ---- Identity of the linking program -------------------------------------

// The fixed name the program's messages (and the library's) begin with,
// never the name it was invoked under: each program passes its own once,
// before anything else, to fw_init.
extern const char *program_name;
void fw_init(const char *name);

// Message helpers: one per kind, so no call site formats a prefix by hand.
// An error names the reporting function and the source line of the report.
#define fw_info(fmt, ...) fw_printf("%s: (I) " fmt, program_name, ##__VA_ARGS__)
#define fw_err(fmt, ...) fw_error_at(__func__, __LINE__, fmt, ##__VA_ARGS__)

int fw_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fw_error_at(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Prints "<name>: built @ <revision>, v<version>" and a blank line, and makes
// standard output unbuffered so that it interleaves with standard error and
// with the output of the shell commands the library starts.
void print_banner();

// ---- Channels and DMA (libpdma) ----------------------------------------------

extern int ch0_fd;
extern int ch1_fd;
extern int mgmt_fd;

int npu_device_open(int devnum);
void npu_device_close();

int dma_to_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len);
int dma_from_device_sync(int fd, uint64_t dst, uint64_t src, uint32_t len);
// A management command on the card's management node: the firmware's
// answer comes back in the same record. 0, or -errno.
int send_admin_cmd(int fd, npu_admin_cmd *cmd);

// ---- Shell commands and discovery -------------------------------------------

#define DEV_LIST_ENTRIES 16
#define DEV_PATH_LEN 32
#define CMD_LINE_LEN 256  // a line of a command's output, with its terminator
#define CMD_TEXT_LEN 512  // a command's text

typedef char dev_path_list[DEV_LIST_ENTRIES][DEV_PATH_LEN];

extern int verbose;
extern int dry_run;
extern std::map<std::string, int> bdf_devnum;
extern std::map<int, std::string> devnum_bdf;

int find_device_list(const char *cmd, dev_path_list list);
int exec_cmd(const char *cmd, char *out);
int exec_system(const char *cmd);
void str_cut(char *text, int start, int len);
void print_device_list();
void scan_bdf();
void bdf_to_devnum(const char *bdf, int *devnum);
void devnum_to_bdf(int devnum, char *bdf);

// The first line of card N's attribute ATTR (busname, fw_version) of the
// npu_mgmt class, through exec_cmd: 0, or exec_cmd's error; with report
// unset, an attribute that reads nothing is not reported.
int read_card_attr(int devnum, const char *attr, char out[CMD_LINE_LEN], bool report = true);

// Settles the card a command line names: a bus address (-b; nullptr for
// none) that names a card overrides the device number (-d), as the
// messages say. The device number, or -1, reported, when none is usable;
// the caller then shows its usage.
int select_device(const char *bdf, int devnum);

// The device number that a -d argument names: its leading decimal number,
// as atoi reads it ("3x" is 3), but -1 for none ("abc", "00", "") and for a
// number that does not fit an int.
int parse_device_number(const char *arg);

// ---- Busy test and hot reset -------------------------------------------------

bool is_device_busy(int devnum);
int hot_reset_device(int devnum);

// Before any operation on card N: takes the card's lock for the rest of
// the run and completes a reset of the card that a killed run left
// unfinished. 0; -EINTR when a held signal arrived while the reset was
// completed (the run stops there); another negative errno, reported, when
// the card is locked by another updater or its reset cannot be completed.
int claim_device(int devnum);

// claim_device, then whether card N is there and idle: 0; -ENODEV,
// reported, when none of its nodes exists; -EBUSY when the busy test
// refuses it; claim_device's errors.
int device_state(int devnum);

// Before an update changes card N: whether its reset could run to its end
// (a journal can be written; the bridge above it is this run's, and
// nothing else sits below it). 0, or a negative errno after reporting.
// What cannot be read here is left to the reset itself.
int check_reset(int devnum);

// ---- Signals while a card changes ------------------------------------------------

// For the whole run: a closed standard output never ends the program.
void ignore_sigpipe();
// From the first command that changes a card until the card is back,
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are held; the first that arrives is
// reported and the program stops once the card is back. SIGTSTP is held
// too, and stops the program once the card is back. A signal ignored when
// the program started stays ignored. Holds nest; in a dry run nothing
// changes and nothing is held.
void hold_signals();
void release_signals();
// Takes the held signals that have arrived; the first one is reported, on
// a line of its own (so mid_line when a line of dots is open).
void note_held_signals(bool mid_line);
// The first held signal that arrived, or 0.
int stop_signal();

// ---- JSON and the record of an operation ----------------------------------------

// A JSON document built in a fixed buffer, one line without spaces, so that
// it also serves as one line of the update history. A document that does
// not fit is refused whole (overflow), never cut.
#define JSON_DOC_LEN 16384
#define JSON_DEPTH 8
struct json_doc {
    char text[JSON_DOC_LEN];
    size_t len;
    int depth;
    bool overflow;
    bool first[JSON_DEPTH];
};

// key is nullptr for a value inside an array or at the top; a string value
// nullptr is written as null.
void json_init(json_doc *j);
void json_object(json_doc *j, const char *key);
void json_end_object(json_doc *j);
void json_array(json_doc *j, const char *key);
void json_end_array(json_doc *j);
void json_string(json_doc *j, const char *key, const char *value);
void json_int(json_doc *j, const char *key, long long value);
void json_bool(json_doc *j, const char *key, bool value);
void json_null(json_doc *j, const char *key);
// A value that is already JSON (an element read back from the history).
void json_raw(json_doc *j, const char *key, const char *text);

// A label value of the node exporter's text format in out (size bytes, cut
// short at a character's end): backslash, quote and line feed escaped, other
// control characters and bytes that are not UTF-8 as U+FFFD.
void metric_label(char *out, size_t size, const char *text);

// Whether text is one JSON object and nothing else.
bool json_valid_object(const char *text);
// The text of the top-level member key of a JSON object: false when the
// object has none.
bool json_member(const char *object, const char *key, const char **value, size_t *len);

// With --json, standard output carries the document alone: from here on,
// what the program and the commands it starts print goes to standard error,
// and json_emit writes to the standard output the program started with.
void json_output_begin();
// Where the document goes: the standard output the program started with.
int json_output_fd();
// Writes the document and a newline; an overflowing one is replaced by an
// object that says so, so the reader always gets JSON.
void json_emit(const json_doc *j);

// The text of the first error reported (fw_err), without its prefix and
// line end, for the records of an operation; "" when none was.
extern char first_error[256];

// What the sysfs and PCI tree say about one card; nullptr-like ("" with
// the flag false) where a file cannot be read.
struct card_info {
    int devnum;
    char node[DEV_PATH_LEN];
    bool has_bus;
    char bus[CMD_LINE_LEN];          // as -b takes it: without the PCI domain
    char pci_address[CMD_LINE_LEN];  // the busname attribute as it reads
    bool has_bridge;
    char bridge[CMD_LINE_LEN];
    bool has_firmware;
    char firmware[CMD_LINE_LEN];
};

// The cards present, in the order -l lists them: how many.
int list_cards(card_info cards[DEV_LIST_ENTRIES]);
void read_card_info(int devnum, card_info *c);
// The card's fw_version attribute; false when it cannot be read.
bool read_firmware_version(int devnum, char version[CMD_LINE_LEN]);
// The card as a JSON object (key as for json_object).
void json_card(json_doc *j, const char *key, const card_info &c);
// -l --json: {"cards": [...]}, with json_emit.
void print_cards_json();

// Whether a long option without argument (or a prefix of it that
// getopt_long takes: "--js") is given before "--". Known before the banner,
// which it may send to standard error.
bool option_given(int argc, char **argv, const char *option);
// Whether --json is given; with it, or with `other` (another option whose
// output is a document), json_output_begin before anything is printed.
bool json_mode(int argc, char **argv, const char *other = nullptr);

// Set once a reset started changing the PCI tree (not in a dry run).
extern bool card_reset_started;
// Set once claim_device completed a reset that a killed run had left
// unfinished.
extern bool interrupted_reset_completed;

#endif
