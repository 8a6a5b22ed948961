// _pellwick_watch: the suite's watch on the progress of a process.
//
// A hang is a lack of progress, not slowness.  The watch judges the process
// hung when its other threads have used no processor time for a stretch of
// wall time (it waits for something that never comes: a module lock that a
// failed import left held), or when they have used more processor time than
// the budget since the last sign of progress (it spins).  A process that
// never waits for anything but its own work may ask for a shorter stretch
// while every other thread sleeps (Linux, from /proc): a thread that could
// run is never asleep, however long a loaded machine keeps it waiting for a
// processor.  Where thread states cannot be read (Windows), that stretch is
// three times longer, judged by processor time alone.  A loaded machine
// gives a process less processor time per second, never none, and the
// processor time a piece of work takes does not grow with the load: so load
// alone never makes a hang.
//
// The watch is a thread of its own, outside the interpreter: it reads the
// clocks and sleeps, never takes the global lock and never allocates through
// the interpreter's allocator (the allocation-failure tests number every
// request of the process).  When it judges a hang it writes one line,
// "Hang: ...", to its file descriptor and raises SIGABRT in its own thread:
// faulthandler, enabled on the same descriptor, writes the stack of every
// Python thread, and the process ends as after a crash.  Its own processor
// time is left out of what it watches.
//
// A forked child has no thread but the one that forked: the watch is
// suspended around a fork and resumed in each process after it
// (tests/support/watch.py).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#define WATCH_EXPORT __declspec(dllexport)
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#define WATCH_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// How often the watch looks, in milliseconds.
constexpr int poll_ms = 100;
// Processor time of less than this (seconds) over the idle stretch is none:
// the clocks of some systems advance in ticks of 10 ms (Wine's), and an
// emulator's own helper threads wake now and then.
constexpr double no_progress = 0.02;
// Processor time of less than this (seconds) between two looks is none,
// for a process whose threads all sleep.
constexpr double asleep_progress = 0.002;
// Where thread states cannot be read, that stretch is this many times
// longer, judged by processor time alone.
constexpr int unread_states_factor = 3;

// Settings and beats, written by the interpreter's threads and read by the
// watch: aligned words, each read and written whole.
struct shared_state {
    volatile int fd;
    volatile int idle_ms;    // the idle stretch
    volatile int budget_ms;  // processor time allowed between beats
    volatile int beats;      // raised at each sign of progress
    volatile int stop;       // asks the watch's thread to end
    volatile long own_us;    // the processor time that the watch's thread has used
    volatile int asleep_ms;  // the stretch of every other thread asleep (0: not judged)
};
shared_state shared = {2, 10000, 60000, 0, 0, 0, 0};
// What the watch's earlier threads in this process used (a suspended
// watch's thread ends; a forked child's clocks start again from nothing).
long own_base_us = 0;
long watched_process = 0;  // the process whose clocks own_us counts in
bool configured = false;   // start() has been called
bool running = false;      // the watch's thread runs

#if defined(_WIN32)
HANDLE watch_thread = nullptr;

double filetime_seconds(const FILETIME& t) {
    return (double)(((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime) * 1e-7;
}

// Processor time of the process's threads but the calling one, in seconds.
double others_cpu() {
    FILETIME created, ended, kernel, user;
    double process = 0, own = 0;
    if (GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        process = filetime_seconds(kernel) + filetime_seconds(user);
    if (GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user))
        own = filetime_seconds(kernel) + filetime_seconds(user);
    shared.own_us = own_base_us + (long)(own * 1e6);
    return process - own;
}

double wall_seconds() { return (double)GetTickCount64() * 1e-3; }
long process_id() { return (long)GetCurrentProcessId(); }
void pause_ms(int ms) { Sleep((DWORD)ms); }
void write_out(int fd, const char* text) { (void)_write(fd, text, (unsigned)strlen(text)); }
// Thread states are not read on Windows (Wine reports none): there the
// stretch of a process that waits for nothing but its own work is judged by
// its processor time alone, and is longer (unread_states_factor).
int others_asleep() { return -1; }
#else
pthread_t watch_thread;

double clock_seconds(clockid_t id) {
    timespec now = {0, 0};
    clock_gettime(id, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

double others_cpu() {
    double own = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    shared.own_us = own_base_us + (long)(own * 1e6);
    return clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - own;
}
double wall_seconds() { return clock_seconds(CLOCK_MONOTONIC); }
long process_id() { return (long)getpid(); }

void pause_ms(int ms) {
    timespec wait = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {}
}

// Whether every thread of the process but the calling one sleeps (state S
// in /proc: it waits, where a thread that could run, R, may only wait for a
// processor on a loaded machine, and one in D waits for a disk): 1 if so, 0
// if not, -1 where that cannot be read.
int others_asleep() {
#if defined(__linux__)
    long own = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    bool asleep = true;
    int seen = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || strtol(entry->d_name, nullptr, 10) == own) continue;
        char path[300], stat[512];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0) continue;  // it has ended
        ssize_t size = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (size <= 0) continue;
        stat[size] = 0;
        const char* name_end = strrchr(stat, ')');
        ++seen;
        if (!name_end || name_end[1] != ' ' || name_end[2] != 'S') {
            asleep = false;
            break;
        }
    }
    closedir(tasks);
    return seen == 0 ? -1 : asleep ? 1 : 0;
#else
    return -1;
#endif
}

void write_out(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t done = write(fd, text, left);
        if (done <= 0) return;
        text += done;
        left -= (size_t)done;
    }
}
#endif

// Writes the verdict and hands the process to faulthandler's fatal-signal
// handler, which writes every thread's Python stack after it.
void report_hang(const char* why) {
    char line[256];
    snprintf(line, sizeof line, "Hang: %s\n", why);
    write_out(shared.fd, line);
    raise(SIGABRT);
}

void watch_loop() {
    own_base_us = shared.own_us;
    double progress_cpu = others_cpu(), progress_wall = wall_seconds();
    double beat_cpu = progress_cpu, last_cpu = progress_cpu, asleep_since = -1;
    int seen_beats = shared.beats;
    while (!shared.stop) {
        pause_ms(poll_ms);
        double cpu = others_cpu(), wall = wall_seconds();
        if (shared.beats != seen_beats) {
            seen_beats = shared.beats;
            beat_cpu = cpu;
        }
        // Every other thread asleep at each look, and all but no processor
        // time used in between: the process waits (judged only where it
        // never waits for anything but its own work, asleep_ms).
        int asleep = shared.asleep_ms > 0 && cpu - last_cpu < asleep_progress ? others_asleep() : 0;
        if (asleep != 0) {
            if (asleep_since < 0) asleep_since = wall;
            if ((wall - asleep_since) * 1000 >= shared.asleep_ms * (asleep < 0 ? unread_states_factor : 1)) {
                char why[160];
                snprintf(why, sizeof why, "no processor time used for %.1f s%s (process %ld)", wall - asleep_since,
                         asleep > 0 ? ", every thread asleep" : "", process_id());
                report_hang(why);
                return;
            }
        } else {
            asleep_since = -1;
        }
        last_cpu = cpu;
        if (cpu - progress_cpu >= no_progress) {
            progress_cpu = cpu;
            progress_wall = wall;
        } else if ((wall - progress_wall) * 1000 >= shared.idle_ms) {
            char why[160];
            snprintf(why, sizeof why, "no processor time used for %.0f s (process %ld)", wall - progress_wall,
                     process_id());
            report_hang(why);
            return;
        }
        if ((cpu - beat_cpu) * 1000 >= shared.budget_ms) {
            char why[160];
            snprintf(why, sizeof why,
                     "%.1f s of processor time since the last sign of progress, over its budget of %.1f s"
                     " (process %ld)",
                     cpu - beat_cpu, shared.budget_ms / 1000.0, process_id());
            report_hang(why);
            return;
        }
    }
}

#if defined(_WIN32)
DWORD WINAPI watch_main(LPVOID) {
    watch_loop();
    return 0;
}

bool start_thread() {
    watch_thread = CreateThread(nullptr, 0, watch_main, nullptr, 0, nullptr);
    return watch_thread != nullptr;
}

void join_thread() {
    WaitForSingleObject(watch_thread, INFINITE);
    CloseHandle(watch_thread);
    watch_thread = nullptr;
}
#else
void* watch_main(void*) {
    watch_loop();
    return nullptr;
}

bool start_thread() {
    // The watch's own thread takes no signal meant for the process: the
    // interpreter's handlers want a blocking call of its main thread
    // interrupted.  It takes the one it raises itself, and the faults.
    sigset_t all, old;
    sigfillset(&all);
    const int faults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int fault : faults) sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = pthread_create(&watch_thread, nullptr, watch_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void join_thread() { pthread_join(watch_thread, nullptr); }
#endif

void stop_watch() {
    if (!running) return;
    shared.stop = 1;
    Py_BEGIN_ALLOW_THREADS join_thread();
    Py_END_ALLOW_THREADS running = false;
}

PyObject* resume_watch() {
    if (running || !configured) Py_RETURN_NONE;
    if (watched_process != process_id()) {
        watched_process = process_id();
        shared.own_us = 0;
    }
    shared.stop = 0;
    if (!start_thread()) return PyErr_Format(PyExc_OSError, "the watch's thread could not start");
    running = true;
    Py_RETURN_NONE;
}

int milliseconds(double seconds) { return seconds <= 0 ? 0 : seconds >= 2e6 ? 2000000000 : (int)(seconds * 1000); }

// start(fd, idle, budget[, asleep]): watches from now on (again, after
// suspend()), writing its verdict to fd; idle, budget and the stretch of
// every other thread asleep (0: not judged) in seconds.
PyObject* watch_start(PyObject*, PyObject* args) {
    int fd;
    double idle, budget, asleep = 0;
    if (!PyArg_ParseTuple(args, "idd|d", &fd, &idle, &budget, &asleep)) return nullptr;
    stop_watch();
    shared.fd = fd;
    shared.idle_ms = milliseconds(idle);
    shared.budget_ms = milliseconds(budget);
    shared.asleep_ms = milliseconds(asleep);
    configured = true;
    return resume_watch();
}

// beat([budget]): a sign of progress; the budget of processor time counts
// from here (and is budget seconds from now on, when given).
PyObject* watch_beat(PyObject*, PyObject* args) {
    double budget = -1;
    if (!PyArg_ParseTuple(args, "|d", &budget)) return nullptr;
    if (budget >= 0) shared.budget_ms = milliseconds(budget);
    shared.beats = shared.beats + 1;
    Py_RETURN_NONE;
}

// suspend(): ends the watch's thread (before a fork: the child would have
// none, and 3.12 warns of a fork in a process with a second thread);
// resume() starts it again with the same settings, if start() was called.
PyObject* watch_suspend(PyObject*, PyObject*) {
    stop_watch();
    Py_RETURN_NONE;
}

PyObject* watch_resume(PyObject*, PyObject*) { return resume_watch(); }

PyObject* watch_running(PyObject*, PyObject*) { return PyBool_FromLong(running); }

// own_cpu(): the processor time (seconds) that the watch's threads have
// used in this process, as of its last look.
PyObject* watch_own_cpu(PyObject*, PyObject*) { return PyFloat_FromDouble(static_cast<double>(shared.own_us) * 1e-6); }

PyMethodDef watch_methods[] = {
    {"start", watch_start, METH_VARARGS, nullptr},
    {"beat", watch_beat, METH_VARARGS, nullptr},
    {"suspend", watch_suspend, METH_NOARGS, nullptr},
    {"resume", watch_resume, METH_NOARGS, nullptr},
    {"running", watch_running, METH_NOARGS, nullptr},
    {"own_cpu", watch_own_cpu, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef watch_module = {
    PyModuleDef_HEAD_INIT, "_pellwick_watch", nullptr, -1, watch_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" WATCH_EXPORT PyObject* PyInit__pellwick_watch(void) { return PyModule_Create(&watch_module); }
