/* The floor of a formrow run on Linux: the same file system calls as a complete run that
 * appends to an existing table, with no extraction at all (the row is a fixed text). It is
 * what a run must cost, whatever it does with the mail. Not part of formrow. */
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char row[] = "floor;-;-;\r\n";
static const char protocol[] =
    "mail.txt gelesen\r\ntabelle.csv eingelesen\r\ntabelle.csv um eine Zeile ergaenzt\r\n";

/* Opens like formrow: the entry must be a regular file, locked without waiting, and the
 * name must still lead to it. */
static int open_held(const char* name, int flags, int lock) {
    struct stat named, held;
    int fd = open(name, flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        return fd;
    }
    fstat(fd, &held);
    flock(fd, lock | LOCK_NB);
    fstat(fd, &held);
    stat(name, &named);
    return fd;
}

int main(void) {
    static char mail[50000];
    struct stat info;
    char last = 0;
    int prot = open_held("prot.txt", O_RDWR | O_CREAT, LOCK_EX);
    ftruncate(prot, 0);
    stat("mail.txt", &info);
    int in = open_held("mail.txt", O_RDONLY, LOCK_SH);
    ssize_t got = read(in, mail, sizeof mail);
    int table = open_held("tabelle.csv", O_RDWR | O_CREAT | O_EXCL, LOCK_EX);
    if (table < 0) {
        table = open_held("tabelle.csv", O_RDWR, LOCK_EX);
    }
    fstat(table, &info);
    pread(table, &last, 1, info.st_size - 1);
    pwrite(table, row, sizeof row - 1, info.st_size);
    fsync(table);
    write(prot, protocol, sizeof protocol - 1);
    close(in);
    close(table);
    close(prot);
    return got < 0;
}
