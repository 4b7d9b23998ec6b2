/*
 * Kills aimed at one moment of a save. The test program defines write, fsync, rename and linkat
 * itself, so every call the program's save makes passes here first; once armed, the process
 * kills itself with SIGKILL at the chosen moment of a save into the given folder, which is how
 * a crash or a power cut would stop it there. Unarmed, every call goes straight through.
 */
#ifndef KETTO_KILL_HOOKS_H
#define KETTO_KILL_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KILL_NEVER = 0,
    KILL_IN_WRITE = 1,     /* half-way through the first write into a file of the folder */
    KILL_AT_FSYNC = 2,     /* at the flush of such a file, before it is flushed */
    KILL_AT_RENAME = 3,    /* just before the new file takes the target's name */
    KILL_AFTER_RENAME = 4, /* just after it took it */
};

/* Arms the kill for saves to target, whose folder must be given without a trailing "/". */
void ArmKill(int moment, const char *folder, const char *target);

#ifdef __cplusplus
}
#endif

#endif
