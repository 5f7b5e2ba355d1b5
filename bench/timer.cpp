/* Times two commands against each other, each in its own working directory, started
 * alternately so that both see the same machine: the median wall time of each, their ratio,
 * and each one's peak resident memory.
 *
 *   timer RUNS [--input|--new-mails FILE] DIR_A PROGRAM_A [ARGS...] -- DIR_B PROGRAM_B [ARGS...]
 *
 * --input: each run reads FILE on its standard input (formrow-deliver reads its mail there).
 * --new-mails: the same, with a Message-ID of its own in front of FILE for each run and the
 * mail's number after the answer of its "Name : " line, so that formrow-deliver takes each for a
 * new mail with a registration of its own (it answers a mail it has stored, or the answers it
 * has stored, from its record).
 *
 * Prints: median_a_us median_b_us ratio_a_over_b max_rss_a_kb max_rss_b_kb */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct command {
    const char* dir;
    char** argv;
    double* times;
    long max_rss_kb;
};

static double now() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_start).count();
}

static const char* input = "/dev/null";
static const char* new_mails_from = nullptr; // the mail that each run gets anew
static std::string new_mail_path;
static long mails_made = 0;

// A new mail at new_mail_path: a Message-ID never used before, then the mail.
static void make_new_mail() {
    static std::string mail;
    if (mail.empty()) {
        FILE* in = fopen(new_mails_from, "rb");
        char buffer[65536];
        for (size_t got = 0; in && (got = fread(buffer, 1, sizeof buffer, in)) > 0;) {
            mail.append(buffer, got);
        }
        if (in) {
            fclose(in);
        }
    }
    const std::string number = std::to_string(++mails_made) + "." + std::to_string(getpid());
    const std::string id = "Message-ID: <" + number + "@bench.invalid>\n";
    std::string text = mail;
    const size_t name = text.find("\nName : ");
    if (name != std::string::npos) {
        text.insert(text.find_first_of("\r\n", name + 1), " " + number);
    }
    FILE* out = fopen(new_mail_path.c_str(), "wb");
    if (!out || fwrite(id.data(), 1, id.size(), out) != id.size() ||
        fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0) {
        perror("timer");
        exit(2);
    }
}

static double run_once(struct command* c) {
    if (new_mails_from != nullptr) {
        make_new_mail();
    }
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input, O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || chdir(c->dir) != 0) {
            _exit(126);
        }
        execv(c->argv[0], c->argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
        perror("timer");
        exit(2);
    }
    const double took = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        fprintf(stderr, "timer: %s ended abnormally\n", c->argv[0]);
        exit(2);
    }
    if (usage.ru_maxrss > c->max_rss_kb) {
        c->max_rss_kb = usage.ru_maxrss;
    }
    return took;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* times, int runs) {
    qsort(times, (size_t)runs, sizeof *times, by_value);
    return times[runs / 2];
}

int main(int argc, char** argv) {
    if (argc > 3 && strcmp(argv[2], "--new-mails") == 0) {
        new_mails_from = argv[3];
        new_mail_path = std::string(argv[3]) + ".new";
        input = new_mail_path.c_str();
        argv[3] = argv[1];
        argv += 2;
        argc -= 2;
    } else if (argc > 3 && strcmp(argv[2], "--input") == 0) {
        input = argv[3];
        argv[3] = argv[1];
        argv += 2;
        argc -= 2;
    }
    int split = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            split = i;
        }
    }
    if (argc < 7 || split < 4 || split > argc - 3) {
        fprintf(stderr,
                "usage: timer RUNS [--input|--new-mails FILE] DIR_A PROGRAM_A [ARGS] -- DIR_B "
                "PROGRAM_B [ARGS]\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int warmup = runs / 10 + 1;
    argv[split] = NULL;
    const auto times = [&] { return static_cast<double*>(calloc((size_t)runs, sizeof(double))); };
    struct command a = {argv[2], argv + 3, times(), 0};
    struct command b = {argv[split + 1], argv + split + 2, times(), 0};
    for (int i = 0; i < warmup; ++i) {
        run_once(&a);
        run_once(&b);
    }
    for (int i = 0; i < runs; ++i) {
        a.times[i] = run_once(&a);
        b.times[i] = run_once(&b);
    }
    const double median_a = median(a.times, runs), median_b = median(b.times, runs);
    printf("%.1f %.1f %.3f %ld %ld\n", median_a * 1e6, median_b * 1e6, median_a / median_b,
           a.max_rss_kb, b.max_rss_kb);
    free(a.times);
    free(b.times);
    return 0;
}
