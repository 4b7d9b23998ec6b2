// The confinement ketto-decoder puts itself under once its modules are loaded: which system calls
// the plug-ins may still make, and with which arguments.
#pragma once

// Puts the calling process under the confinement a decoder needs: no new privileges, and a
// system-call filter that lets it read files, map memory, wait on futexes, talk over socket,
// enlarge the arena behind arenaFd, write to standard error and end itself, and refuses the rest
// (opening a file for writing, making sockets, starting programs, signalling other processes,
// ...). False, with the error recorded, when the kernel refused the filter.
bool ConfineDecoderProcess(int socket, int arenaFd);
