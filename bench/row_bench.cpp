// Building the row of a mail: bytes per second, and beside each case two ratios measured in
// the same run, to one memchr pass over the same bytes (the floor of reading the mail once)
// and to the realistic 50000-byte mail.
//
//   row_bench [benchmark flags]          run the benchmarks
//   row_bench --write-mails=DIR          write the benchmark mails to DIR (for bench/run.sh)
#include "fields/row.hpp"
#include "mails.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <sstream>
#include <string_view>

namespace {

using formrow::bench::BenchMail;
using Clock = std::chrono::steady_clock;

// Seconds per call of work, over enough calls to take about 50 ms.
template <typename Work> double seconds_per_call(Work work) {
    for (long calls = 16;; calls *= 2) {
        const auto start = Clock::now();
        for (long i = 0; i < calls; ++i) {
            work();
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        if (took.count() > 0.05) {
            return took.count() / static_cast<double>(calls);
        }
    }
}

double memchr_pass(const std::string& text) {
    return seconds_per_call([&] {
        benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
        benchmark::ClobberMemory();
    });
}

double row_seconds(const std::string& text) {
    return seconds_per_call([&] { benchmark::DoNotOptimize(formrow::fields::data_row(text)); });
}

void build_the_row(benchmark::State& state, const BenchMail& mail, const std::string& realistic) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(formrow::fields::data_row(mail.text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(mail.text.size()));
    const double row = row_seconds(mail.text);
    state.counters["x_memchr"] = row / memchr_pass(mail.text);
    state.counters["x_realistic"] = row / row_seconds(realistic);
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

int write_mails(std::string_view dir, const std::vector<BenchMail>& mails) {
    for (const BenchMail& mail : mails) {
        std::ofstream out(std::string(dir) + "/" + mail.name + ".txt", std::ios::binary);
        out << mail.text;
        if (!out.flush()) {
            std::cerr << "cannot write " << mail.name << " to " << dir << "\n";
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The heap keeps what a row frees: otherwise the allocator hands the pages of a large
    // row back to the system after every call and faults them in again for the next, which
    // a run (one row per process) never does, and which would swamp the row's own work.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    const auto mails = formrow::bench::bench_mails(read_all(FORMROW_SAMPLE_MAIL));
    constexpr std::string_view write_flag = "--write-mails=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(write_flag)) {
        return write_mails(std::string_view(argv[1]).substr(write_flag.size()), mails);
    }
    const std::string& realistic = std::find_if(mails.begin(), mails.end(), [](const BenchMail& m) {
                                       return m.name == "realistic_50000";
                                   })->text;
    for (const BenchMail& mail : mails) {
        const std::string name = (mail.worst_case ? "worst/" : "row/") + mail.name;
        benchmark::RegisterBenchmark(name.c_str(), build_the_row, mail, realistic)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
