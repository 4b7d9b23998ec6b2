/*
 * Maps the loader calls onto dlopen, dlsym and dlclose, turning each failure into a last-error
 * code and clearing the loader's error text so that it never carries over into a later call.
 */
#include "platform/dynamic_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

HMODULE LoadLibraryA(const char *path)
{
    if (!path) {
        SetLastError(EINVAL);
        return nullptr;
    }
    HMODULE module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // dlopen reports only a text; the file's absence is the one cause worth telling apart.
        ::dlerror();
        // access decides the code: its errno when the path is missing, otherwise ENOEXEC.
        if (::access(path, F_OK) != 0)
            SetLastError(static_cast<uint32_t>(errno));
        else
            SetLastError(ENOEXEC);
    }
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char *name)
{
    if (!module || !name) {
        SetLastError(EINVAL);
        return nullptr;
    }
    ::dlerror();
    FARPROC address = ::dlsym(module, name);
    if (!address) {
        ::dlerror();
        SetLastError(ENOENT);
    }
    return address;
}

bool FreeLibrary(HMODULE module)
{
    // A null handle and a failed unload both report EINVAL.
    if (!module || ::dlclose(module) != 0) {
        ::dlerror();
        SetLastError(EINVAL);
        return false;
    }
    return true;
}
