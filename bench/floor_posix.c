/* The floor of a formrow run on Linux: the same file system calls as a complete run that
 * appends to an existing table, with no extraction at all: the row is a fixed text, as long
 * as the first argument says (formrow's row for the same mail, so that both write as many
 * bytes), or 12 bytes. It is what a run must cost, whatever it does with the mail. Not part
 * of formrow. */
#define _GNU_SOURCE /* F_OFD_SETLK */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char short_row[] = "floor;-;-;\r\n";
static char long_row[1 << 20];
static const char protocol[] =
    "mail.txt gelesen\r\ntabelle.csv eingelesen\r\ntabelle.csv um eine Zeile ergaenzt\r\n";

/* Opens like formrow: never through a link, the entry must be a regular file, locked without
 * waiting (held exclusively: also a record lock on the agreed range), and the name must still
 * lead to it. */
static int open_held(const char* name, int flags, int lock) {
    struct stat named, held;
    struct flock range;
    int fd = open(name, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return fd;
    }
    fstat(fd, &held);
    flock(fd, lock | LOCK_NB);
    if (lock == LOCK_EX) {
        memset(&range, 0, sizeof range);
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = (off_t)1 << 62;
        range.l_len = 1;
        fcntl(fd, F_OFD_SETLK, &range);
    }
    lstat(name, &named);
    return fd;
}

int main(int argc, char** argv) {
    static char mail[50000];
    const char* row = short_row;
    size_t row_size = sizeof short_row - 1;
    if (argc > 1) {
        row_size = strtoul(argv[1], NULL, 10);
        if (row_size > sizeof long_row) {
            return 2;
        }
        memset(long_row, ';', row_size);
        row = long_row;
    }
    struct stat info, named;
    static char tail[4096];
    int prot = open_held("prot.txt", O_RDWR | O_CREAT, LOCK_EX);
    ftruncate(prot, 0);
    lstat("mail.txt", &info);
    int in = open_held("mail.txt", O_RDONLY, LOCK_SH);
    ssize_t got = pread(in, mail, sizeof mail, 0);
    lstat(".~lock.tabelle.csv#", &named);
    int table = open_held("tabelle.csv", O_RDWR | O_CREAT | O_EXCL, LOCK_EX);
    if (table < 0) {
        table = open_held("tabelle.csv", O_RDWR, LOCK_EX);
    }
    fstat(table, &info);
    off_t from = info.st_size > (off_t)sizeof tail ? info.st_size - (off_t)sizeof tail : 0;
    pread(table, tail, (size_t)(info.st_size - from), from);
    pwrite(table, row, row_size, info.st_size);
    fsync(table);
    fstat(table, &info);
    lstat("tabelle.csv", &named);
    pwrite(prot, protocol, sizeof protocol - 1, 0);
    close(in);
    close(table);
    close(prot);
    return got < 0;
}
