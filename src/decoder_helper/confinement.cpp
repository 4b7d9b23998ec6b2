#include "decoder_helper/confinement.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "platform/files.h"

namespace {

// A system-call filter being put together with libseccomp. The first call that fails is kept,
// and every later one does nothing.
class TFilter {
public:
    // A call no rule allows fails with EPERM.
    TFilter() : context_(seccomp_init(SCMP_ACT_ERRNO(EPERM)))
    {
        if (!context_)
            error_ = ENOMEM;
    }
    ~TFilter()
    {
        if (context_)
            seccomp_release(context_);
    }
    TFilter(const TFilter &) = delete;
    TFilter &operator=(const TFilter &) = delete;

    void Set(scmp_filter_attr attribute, uint32_t value)
    {
        if (error_ == 0)
            Check(seccomp_attr_set(context_, attribute, value));
    }
    void Allow(int nr) { Add(SCMP_ACT_ALLOW, nr); }
    void Kill(int nr) { Add(SCMP_ACT_KILL_PROCESS, nr); }
    // The call is allowed only when its argument's low 32 bits (which is all an int or a
    // descriptor has) equal value; otherwise it fails with EPERM, as any call not allowed does.
    void AllowWhenArgument(int nr, unsigned argument, uint32_t value)
    {
        Add(SCMP_ACT_ALLOW, nr, scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, value});
    }
    // The call is allowed only when none of the mask's bits are set in the argument; otherwise
    // it fails with EACCES. Each bit has a rule of its own, since a rule can only ask whether
    // bits equal a value.
    void AllowWithoutBits(int nr, unsigned argument, uint32_t mask)
    {
        Add(SCMP_ACT_ALLOW, nr, scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, mask, 0});
        for (uint32_t bit = 1; bit != 0; bit <<= 1)
            if (mask & bit)
                Add(SCMP_ACT_ERRNO(EACCES), nr, scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bit, bit});
    }
    bool Load()
    {
        if (error_ == 0)
            Check(seccomp_load(context_));
        if (error_ != 0)
            SetLastError(static_cast<uint32_t>(error_));
        return error_ == 0;
    }

private:
    void Check(int result)
    {
        if (result < 0 && error_ == 0)
            error_ = -result;
    }
    void Add(uint32_t action, int nr) { Add(action, nr, nullptr, 0); }
    void Add(uint32_t action, int nr, const scmp_arg_cmp &condition) { Add(action, nr, &condition, 1); }
    void Add(uint32_t action, int nr, const scmp_arg_cmp *conditions, unsigned count)
    {
        if (error_ == 0)
            Check(seccomp_rule_add_array(context_, action, nr, count, conditions));
    }

    scmp_filter_ctx context_;
    int error_ = 0;
};

} // namespace

bool ConfineDecoderProcess(int socket, int arenaFd)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        SetLastError(static_cast<uint32_t>(errno));
        return false;
    }
#if defined(__x86_64__) || defined(__aarch64__)
    TFilter rules;
    // A call made through another architecture's numbering would slip past every rule below. On
    // x86-64 libseccomp counts the x32 numbering as another architecture too.
    rules.Set(SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // The kernel's own error when it refuses the filter, not the library's summary of it.
    rules.Set(SCMP_FLTATR_API_SYSRAWRC, 1);
    // Reading pictures, and everything a decoder library needs for its memory and its locks
    // (an unnamed in-memory file included, which is memory by another name).
    for (int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(lseek),
                   SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(close), SCMP_SYS(mmap),
                   SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(mprotect), SCMP_SYS(brk),
                   SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(clock_gettime),
                   SCMP_SYS(gettimeofday), SCMP_SYS(getrandom), SCMP_SYS(rt_sigreturn),
                   SCMP_SYS(rt_sigprocmask), SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid),
                   SCMP_SYS(sched_yield), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
                   SCMP_SYS(restart_syscall), SCMP_SYS(fcntl), SCMP_SYS(getdents64), SCMP_SYS(readlinkat),
                   SCMP_SYS(memfd_create)})
        rules.Allow(nr);
#ifdef SYS_time
    rules.Allow(SCMP_SYS(time));
#endif
    // A file may be opened only for reading.
    const uint32_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    rules.AllowWithoutBits(SCMP_SYS(openat), 2, writing);
#ifdef SYS_open
    rules.AllowWithoutBits(SCMP_SYS(open), 1, writing);
#endif
    // Messages go only over the socket to the program; text only to standard error.
    rules.AllowWhenArgument(SCMP_SYS(sendmsg), 0, static_cast<uint32_t>(socket));
    rules.AllowWhenArgument(SCMP_SYS(recvmsg), 0, static_cast<uint32_t>(socket));
    rules.AllowWhenArgument(SCMP_SYS(write), 0, STDERR_FILENO);
    rules.AllowWhenArgument(SCMP_SYS(writev), 0, STDERR_FILENO);
    rules.AllowWhenArgument(SCMP_SYS(ftruncate), 0, static_cast<uint32_t>(arenaFd));
    // abort() signals its own process; no other process may be signalled.
    rules.AllowWhenArgument(SCMP_SYS(tgkill), 0, static_cast<uint32_t>(::getpid()));
    // The check that a module's handle is a block reads the process's own memory through the
    // kernel, so that a bad handle gives an answer rather than a fault.
    rules.AllowWhenArgument(SCMP_SYS(process_vm_readv), 0, static_cast<uint32_t>(::getpid()));
    // What only an attack would try ends the process at once.
    for (int nr : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev)})
        rules.Kill(nr);
    // libseccomp sets no new privileges again as it loads the filter, which changes nothing.
    return rules.Load();
#else
    SetLastError(ENOSYS);
    return false;
#endif
}
