/*
 * Makes the ptys of the test rig answer the modem-control ioctls as a UART
 * does. Loaded into the Wine processes with LD_PRELOAD.
 *
 * Wine serves an overlapped WaitCommEvent with a thread that reads the modem
 * status (TIOCMGET) on every pass; a pty refuses that call, and the wait then
 * ends by itself within milliseconds. With the calls answered here, a wait on
 * a silent pty stays pending and ends when characters arrive, as on a UART.
 *
 * Each line keeps the DTR and RTS levels set through TIOCMSET, TIOCMBIS and
 * TIOCMBIC (a line nobody has set reads DTR and RTS on, as a tty after open).
 * When TEV_PTY_LINES names a folder, the levels live there, one file per
 * pty ("pts<N>", shared by every process), and a file "pair<N>" that the rig
 * writes names the pty at the other end of the cable: the other end then
 * reads DTR as DSR and CD and RTS as CTS, as through a null-modem cable. A
 * line without a partner reads DSR, CTS and CD on.
 *
 * Only calls that the fd refuses (ENOTTY, EINVAL) on a pty slave are
 * answered; everything else goes to the C library untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

typedef int (*ioctl_function)(int, unsigned long, ...);

enum { LINE_BITS = TIOCM_DTR | TIOCM_RTS, UNKNOWN_LINE = -1 };

/* Lines of this process when no folder is shared. */
#define LOCAL_LINES 1024
static int local_bits[LOCAL_LINES];
static char local_set[LOCAL_LINES];

/* The index N of /dev/pts/N behind fd, or UNKNOWN_LINE. */
static int pty_line(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return UNKNOWN_LINE;
    unsigned int major_number = major(st.st_rdev);
    if (major_number < 136 || major_number > 143) return UNKNOWN_LINE;
    return (int)((major_number - 136) * 256 + minor(st.st_rdev));
}

static int line_file(char* path, size_t size, const char* kind, int line) {
    const char* folder = getenv("TEV_PTY_LINES");
    if (folder == NULL || folder[0] == '\0') return 0;
    int length = snprintf(path, size, "%s/%s%d", folder, kind, line);
    return length > 0 && (size_t)length < size;
}

static int read_number(const char* path, int fallback) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallback;
    char text[16] = {0};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (got <= 0) return fallback;
    char* end = NULL;
    long value = strtol(text, &end, 10);
    return end == text ? fallback : (int)value;
}

/* The DTR and RTS bits the line has set. */
static int line_bits(int line) {
    char path[4096];
    if (line_file(path, sizeof path, "pts", line)) return read_number(path, LINE_BITS) & LINE_BITS;
    if (line < LOCAL_LINES && local_set[line]) return local_bits[line];
    return LINE_BITS;
}

static void set_line_bits(int line, int bits) {
    bits &= LINE_BITS;
    char path[4096];
    if (line_file(path, sizeof path, "pts", line)) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        /* A fixed width, written in one call, so a reader never sees half. */
        char text[8];
        snprintf(text, sizeof text, "%6d\n", bits);
        ssize_t written = pwrite(fd, text, 7, 0);
        (void)written;
        close(fd);
        return;
    }
    if (line < LOCAL_LINES) {
        local_bits[line] = bits;
        local_set[line] = 1;
    }
}

/* What TIOCMGET reports for the line: its own DTR and RTS, and what the far
 * end's DTR and RTS make of DSR, CD and CTS. */
static int modem_status(int line) {
    int status = line_bits(line);
    char path[4096];
    int partner = line_file(path, sizeof path, "pair", line) ? read_number(path, UNKNOWN_LINE)
                                                             : UNKNOWN_LINE;
    if (partner == UNKNOWN_LINE) return status | TIOCM_DSR | TIOCM_CTS | TIOCM_CD;
    int far_bits = line_bits(partner);
    if (far_bits & TIOCM_DTR) status |= TIOCM_DSR | TIOCM_CD;
    if (far_bits & TIOCM_RTS) status |= TIOCM_CTS;
    return status;
}

static ioctl_function next_ioctl(const char* name) {
    ioctl_function found = (ioctl_function)dlsym(RTLD_NEXT, name);
    if (found == NULL) abort();
    return found;
}

/* The C library's function of that name (looked up once into *real), or
 * the answer of a UART where it refuses a modem-control call on a pty. */
static int answer(ioctl_function* real, const char* name, int fd, unsigned long request,
                  void* argument) {
    if (*real == NULL) *real = next_ioctl(name);
    int result = (*real)(fd, request, argument);
    if (result == 0 || (errno != ENOTTY && errno != EINVAL)) return result;
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC) {
        return result;
    }
    int saved = errno;
    int line = pty_line(fd);
    int* bits = (int*)argument;
    if (line == UNKNOWN_LINE || bits == NULL) {
        errno = saved;
        return result;
    }
    switch (request) {
        case TIOCMGET:
            *bits = modem_status(line);
            break;
        case TIOCMSET:
            set_line_bits(line, *bits);
            break;
        case TIOCMBIS:
            set_line_bits(line, line_bits(line) | *bits);
            break;
        case TIOCMBIC:
            set_line_bits(line, line_bits(line) & ~*bits);
            break;
    }
    return 0;
}

/* Every modem-control request takes a pointer to an int. */
#define THIRD_ARGUMENT(last, out)  \
    do {                           \
        va_list list;              \
        va_start(list, last);      \
        out = va_arg(list, void*); \
        va_end(list);              \
    } while (0)

int ioctl(int fd, unsigned long request, ...) {
    static ioctl_function real;
    void* argument;
    THIRD_ARGUMENT(request, argument);
    return answer(&real, "ioctl", fd, request, argument);
}

#if defined(__i386__)
/* A 32-bit program built with a 64-bit time_t (Debian's i386 Wine) calls
 * this name instead of ioctl. */
int __ioctl_time64(int fd, unsigned long request, ...) {
    static ioctl_function real;
    void* argument;
    THIRD_ARGUMENT(request, argument);
    return answer(&real, "__ioctl_time64", fd, request, argument);
}
#endif
