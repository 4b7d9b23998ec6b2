// The dynamic loader: plug-in modules loaded by path and their exports looked up by name. A
// failure records its code in the last-error value (files.h): ENOENT for a missing module file or
// export, ENOEXEC for a module that does not load.
#pragma once

using HMODULE = void *;
using FARPROC = void *;

// Loads a shared object by path, resolving all its symbols now and keeping them to itself.
// Returns null on failure.
HMODULE LoadLibraryA(const char *path);
// The address of an export, or null when the module lacks it.
FARPROC GetProcAddress(HMODULE module, const char *name);
bool FreeLibrary(HMODULE module);
