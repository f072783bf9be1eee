// SPDX-License-Identifier: MIT
// Which of the library's process callbacks a client's stream calls, known
// whatever address the host passed for it.
//
// The library is linked -Bsymbolic-functions, so its own references to its
// callbacks are their addresses inside the library. A host built as a
// position-dependent executable (-no-pie) that takes the address of
// process_notif_callback gets the executable's PLT entry instead (the
// symbol's canonical address), which never equals ours. So the kind is worked
// out once, when a callback is installed, and kept beside the pointer: an
// address that is not one of ours is ours only if it is the import stub, in
// the object the host's address lies in, of a symbol of that name that binds
// to this library. A host's own function of the same name is a definition of
// the host's, not a stub, and stays the host's.
#include "zulo_internal.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

namespace {

struct Known {
    const char *name;
    void (*process)(void *);
    zulo::ProcessKind kind;
};

const Known known[] = {
    {"process_notif_callback", process_notif_callback, zulo::ProcessKind::handshake},
    {"process_twin_cursor", process_twin_cursor, zulo::ProcessKind::twin_cursor},
    {"process_audio_format", process_audio_format, zulo::ProcessKind::audio_format},
    {"process_spoofed_loop", process_spoofed_loop, zulo::ProcessKind::direct},
    {"process_sine", process_sine, zulo::ProcessKind::sine},
};

zulo::ProcessKind by_address(void (*process)(void *))
{
    for (const Known &k : known)
        if (k.process == process)
            return k.kind;
    // Hidden, so never a host's address: the library installs it itself.
    if (process == zulo::process_pull)
        return zulo::ProcessKind::pull;
    return zulo::ProcessKind::foreign;
}

// The object a reference of `from` to `name` binds to: the first one in the
// process's search order (the load order) that defines the name itself,
// `from` aside, whose entry is only a stub. Null if none does.
const link_map *first_definition(const char *name, const link_map *from)
{
    void *main_program = dlopen(nullptr, RTLD_LAZY);
    link_map *map = nullptr;
    if (!main_program || dlinfo(main_program, RTLD_DI_LINKMAP, &map) != 0)
        map = nullptr;
    if (main_program)
        dlclose(main_program);
    for (; map; map = map->l_next) {
        if (map == from)
            continue;
        // Looked up by name, loading nothing; the main program (no name)
        // through the default handle.
        void *handle = map->l_name && map->l_name[0] ? dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD)
                                                     : dlopen(nullptr, RTLD_LAZY);
        if (!handle)
            continue;
        void *found = dlsym(handle, name);
        dlclose(handle);
        Dl_info where{};
        link_map *owner = nullptr;
        // dlsym searches the object's dependencies too: only its own definition counts.
        if (found && dladdr1(found, &where, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) && owner == map)
            return map;
    }
    return nullptr;
}

// An address outside the library naming one of its callbacks through an
// import stub: the canonical address of our function in that object.
zulo::ProcessKind by_stub(void (*process)(void *))
{
    Dl_info stub{};
    ElfW(Sym) *sym = nullptr;
    void *address = reinterpret_cast<void *>(process);
    if (!dladdr1(address, &stub, reinterpret_cast<void **>(&sym), RTLD_DL_SYMENT) || !sym || !stub.dli_sname)
        return zulo::ProcessKind::foreign;
    // Exactly the stub of an undefined symbol: a definition of the host's own
    // (of whatever name) is never ours. (st_info & 0xf: the symbol's type.)
    if (sym->st_shndx != SHN_UNDEF || (sym->st_info & 0xf) != STT_FUNC || stub.dli_saddr != address)
        return zulo::ProcessKind::foreign;
    const Known *match = nullptr;
    for (const Known &k : known)
        if (strcmp(k.name, stub.dli_sname) == 0)
            match = &k;
    if (!match)
        return zulo::ProcessKind::foreign;
    Dl_info where{};
    link_map *ours = nullptr, *from = nullptr;
    if (!dladdr1(reinterpret_cast<void *>(match->process), &where, reinterpret_cast<void **>(&ours),
                 RTLD_DL_LINKMAP) ||
        !dladdr1(address, &where, reinterpret_cast<void **>(&from), RTLD_DL_LINKMAP))
        return zulo::ProcessKind::foreign;
    return ours && first_definition(match->name, from) == ours ? match->kind : zulo::ProcessKind::foreign;
}

} // namespace

zulo::ProcessKind zulo::process_kind_of(void (*process)(void *))
{
    if (!process)
        return ProcessKind::none;
    const ProcessKind kind = by_address(process);
    return kind != ProcessKind::foreign ? kind : by_stub(process);
}

void zulo::note_process(zulopw_client *client, void (*process)(void *))
{
    // Kind and pointer first: a reader that already sees the new callback
    // in `events` finds its kind; one that still sees the old one works it
    // out by address.
    __atomic_store_n(&client->process_kind, int32_t(process_kind_of(process)), __ATOMIC_RELAXED);
    __atomic_store_n(&client->process_noted, process, __ATOMIC_RELEASE);
}

zulo::ProcessKind zulo::process_kind(const zulopw_client *client)
{
    const auto process = __atomic_load_n(&client->events.process, __ATOMIC_ACQUIRE);
    if (process && process == __atomic_load_n(&client->process_noted, __ATOMIC_ACQUIRE))
        return ProcessKind(__atomic_load_n(&client->process_kind, __ATOMIC_RELAXED));
    // Written into `events` by hand: only the library's own addresses are
    // known here (no lookup: any thread may ask, the realtime one too).
    return process ? by_address(process) : ProcessKind::none;
}
