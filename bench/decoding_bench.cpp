// What the decoding of one mail in a process of its own costs, by how much memory the process
// that asks for it holds (a long formrow-fetch run's grows with its mailbox): forked from that
// process itself, and forked from the small process started at the beginning, as formrow-fetch
// does. Each decoding is of the sample mail, into a file of its own.
//
//   decoding_bench [benchmark flags]
#include "deliver/mail_facts.hpp"
#include "deliver/started_programs.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The memory the asking process holds: small pieces, as a run's sets and lines are.
std::vector<std::unique_ptr<char[]>> held;

void hold(std::size_t megabytes) {
    constexpr std::size_t piece = 96;
    const std::size_t pieces = megabytes * 1024 * 1024 / piece;
    if (held.size() > pieces) {
        held.clear();
        malloc_trim(0);
    }
    while (held.size() < pieces) {
        held.push_back(std::make_unique<char[]>(piece));
        held.back()[0] = 1;
    }
}

void decode_sample(benchmark::State& state, const std::string& mail, bool through_forker) {
    if (!through_forker) {
        formrow::deliver::stop_decoding_forker();
    }
    hold(static_cast<std::size_t>(state.range(0)));
    FILE* spool = std::tmpfile();
    FILE* out = std::tmpfile();
    if (spool == nullptr || out == nullptr ||
        ::write(::fileno(spool), mail.data(), mail.size()) != static_cast<ssize_t>(mail.size())) {
        state.SkipWithError("cannot write the mail to a temporary file");
        return;
    }
    for (auto _ : state) {
        formrow::deliver::MailFacts facts;
        if (::ftruncate(::fileno(out), 0) != 0 || ::lseek(::fileno(out), 0, SEEK_SET) != 0 ||
            formrow::deliver::decode_in_own_process(::fileno(spool), ::fileno(out), facts)) {
            state.SkipWithError("the decoding failed");
            break;
        }
        // The asking process goes on with its work between two mails: a few new lines and
        // nodes here and there in its memory (64 pieces).
        for (std::size_t at = 0; at < held.size(); at += held.size() / 64 + 1) {
            held[at][1] = static_cast<char>(at);
        }
    }
    state.counters["held_MB"] = static_cast<double>(state.range(0));
    std::fclose(spool);
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv) {
    formrow::deliver::start_decoding_forker(); // while this process is small, as in a run
    std::ifstream in(FORMROW_SAMPLE_MAIL, std::ios::binary);
    const std::string mail{std::istreambuf_iterator<char>(in), {}};
    // Those through the forker first: the others stop it.
    for (const bool through_forker : {true, false}) {
        benchmark::RegisterBenchmark(through_forker ? "decoding/forked_from_the_small_process"
                                                    : "decoding/forked_from_the_asking_process",
                                     decode_sample, mail, through_forker)
            ->Arg(0)
            ->Arg(16)
            ->Arg(64)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
