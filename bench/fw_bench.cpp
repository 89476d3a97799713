// SPDX-License-Identifier: GPL-2.0-or-later
// Costs a user or a test suite pays: a whole update and a log collection on
// the simulated host under the virtual clock (wall time of the real
// programs, simulator included), and the ordering of full-size log buffers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "log_order.h"

namespace {

std::string state_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/fw_bench.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void run_or_skip(benchmark::State &state, const std::string &cmd)
{
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError(("failed: " + cmd).c_str());
}

std::string sim(const std::string &cmd)
{
    return std::string(NPUSIM) + " run --state " + state_dir() + "/host -- " + cmd +
           " >/dev/null 2>&1";
}

void init_host(benchmark::State &state)
{
    run_or_skip(state, std::string(NPUSIM) + " init --state " + state_dir() + "/host");
}

// An update of card 0 on a fresh host; args are the updater's options
// besides the card and the image.
void BM_Update(benchmark::State &state, const char *args)
{
    const std::string image = state_dir() + "/fw.bin";
    run_or_skip(state, std::string(NPUSIM) + " image --version 2.0.0 " + image);
    for (auto _ : state) {
        state.PauseTiming();
        init_host(state);
        state.ResumeTiming();
        run_or_skip(state, sim(std::string(UPDATER) + " -d 0 -f " + image + args));
    }
}
BENCHMARK_CAPTURE(BM_Update, whole, "")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Update, appfw, " -a 1")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogCollection(benchmark::State &state)
{
    init_host(state);
    const std::string cmd = "cd " + state_dir() + " && " +
                            sim(std::string(LOGGER) + " -d 0 --suffix _bench");
    for (auto _ : state)
        run_or_skip(state, cmd);
}
BENCHMARK(BM_LogCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

// A wrapped ring whose mark lies in the middle: the search reads half the
// ring, the ordering copies all of it.
void BM_DebugLogOrder(benchmark::State &state)
{
    std::vector<uint8_t> ring(0x100000, 'o');
    std::vector<uint8_t> out(ring.size());
    const size_t mark = 0x80000;
    ring[mark] = 'E';
    ring[mark + 1] = 'O';
    ring[mark + 2] = 'L';
    ring[mark + 3] = 0;
    for (auto _ : state) {
        debug_ring_layout layout = find_debug_ring_layout(ring.data(), ring.size());
        benchmark::DoNotOptimize(order_debug_log(ring.data(), ring.size(), layout, out.data()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ring.size()));
}
BENCHMARK(BM_DebugLogOrder);

// Both flash halves in use and every cursor word written: the longest
// scans and copies.
void BM_FlashLogOrder(benchmark::State &state)
{
    std::vector<uint8_t> flash(0x20000, 'a');
    std::vector<uint8_t> out(flash.size());
    std::vector<uint8_t> table(0x10000, 0);
    for (auto _ : state) {
        uint64_t cursor = 0;
        int half = find_flash_cursor(table.data(), table.size(), &cursor)
                       ? flash_cursor_half(cursor)
                       : -1;
        benchmark::DoNotOptimize(order_flash_log(flash.data(), flash.size(), half, out.data()));
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(flash.size() + table.size()));
}
BENCHMARK(BM_FlashLogOrder);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf " + state_dir()).c_str());
    return 0;
}
