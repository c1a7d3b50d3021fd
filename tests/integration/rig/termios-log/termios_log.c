/*
 * Logs the line settings a Linux process (ser2net) makes on its ttys, for
 * tests that check what a network port's line asked for: a pty takes any
 * termios but always reads back 8N1 without handshake. Loaded with
 * LD_PRELOAD; TEV_TERMIOS_LOG names the file each setting is appended to,
 * one line each: "cs7 parenb -parodd -cstopb crtscts -ixon".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

static void log_termios(const struct termios* t) {
    const char* path = getenv("TEV_TERMIOS_LOG");
    if (path == NULL || t == NULL) return;
    FILE* out = fopen(path, "a");
    if (out == NULL) return;
    static const char* sizes[] = {"cs5", "cs6", "cs7", "cs8"};
    fprintf(out, "%s %sparenb %sparodd %scstopb %scrtscts %sixon\n", sizes[(t->c_cflag & CSIZE) >> 4],
            (t->c_cflag & PARENB) ? "" : "-", (t->c_cflag & PARODD) ? "" : "-",
            (t->c_cflag & CSTOPB) ? "" : "-", (t->c_cflag & CRTSCTS) ? "" : "-",
            (t->c_iflag & IXON) ? "" : "-");
    fclose(out);
}

int tcsetattr(int fd, int action, const struct termios* t) {
    static int (*next)(int, int, const struct termios*) = NULL;
    if (next == NULL) next = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
    log_termios(t);
    return next(fd, action, t);
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*next)(int, unsigned long, ...) = NULL;
    if (next == NULL) next = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    /* termios2 begins as termios does: flags first. */
    if (request == TCSETS || request == TCSETSW || request == TCSETSF || request == 0x402C542B ||
        request == 0x402C542C || request == 0x402C542D) {
        log_termios((const struct termios*)argument);
    }
    return next(fd, request, argument);
}
