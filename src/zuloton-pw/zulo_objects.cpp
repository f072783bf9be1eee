// SPDX-License-Identifier: MIT
// The exported data objects, and which storage the library uses for each.
//
// An exported object of a shared library is interposable: the loader binds
// the library's own references to the first definition of the name in the
// process. That first definition is the executable's in two cases that the
// library must tell apart:
//  - the host uses our object (through the full header) and its executable
//    was linked with a copy relocation for it (non-PIE code, and PIE code of
//    compilers that access external data directly): the loader copies our
//    initial value into the executable's own storage, and that copy is the
//    object from then on, for the host and for us;
//  - the host defines an object of the same name for itself (a `buffer_ready`
//    of its own, another type perhaps): it must keep it, and we ours.
// The library reaches each object through one pointer (zulo::objects),
// which starts at its own storage; at load the constructor compares it with
// what the exported name resolved to and, where they differ, takes the
// resolved one only when the object that holds it has a copy relocation
// there for the name, of at least our size, and of our symbol version (or
// of none, for an executable linked against a build without versions).
#include "zulo_objects.h"

#include <cstring>

#include <elf.h>
#include <link.h>

zulo_config_record *zulo_config = nullptr;
uint32_t zuloexp_profile = 0;
const char *const zuloexp_profile_name[8] = {
    "stable", "audio_format", "notif_callback", "notif_spice", "signal_spice", "twin_cursor", nullptr, nullptr,
};
zuloexp_entry zulo_experiment_dispatcher[8];
int32_t buffer_ready = 0;
pthread_cond_t buffer_signal = PTHREAD_COND_INITIALIZER;

// The same storage under hidden names: references to them are bound at link
// time and never reach another object's definition.
#define ZULO_OWN(name) __attribute__((alias(#name), visibility("hidden")))
extern "C" {
extern zulo_config_record *zulo_own_config ZULO_OWN(zulo_config);
extern uint32_t zulo_own_profile ZULO_OWN(zuloexp_profile);
extern const char *const zulo_own_profile_name[8] ZULO_OWN(zuloexp_profile_name);
extern zuloexp_entry zulo_own_dispatcher[8] ZULO_OWN(zulo_experiment_dispatcher);
extern int32_t zulo_own_buffer_ready ZULO_OWN(buffer_ready);
extern pthread_cond_t zulo_own_buffer_signal ZULO_OWN(buffer_signal);
}
#undef ZULO_OWN

zulo::Objects zulo::objects = {
    &zulo_own_config,      &zulo_own_profile,      zulo_own_profile_name,
    zulo_own_dispatcher,   &zulo_own_buffer_ready, &zulo_own_buffer_signal,
};

namespace {

// The version node of every export (src/zuloton-pw.map).
constexpr char symbol_version[] = "ZULOTON_PW_0";

#if defined(__x86_64__)
constexpr unsigned copy_type = R_X86_64_COPY;
#elif defined(__i386__)
constexpr unsigned copy_type = R_386_COPY;
#elif defined(__aarch64__)
constexpr unsigned copy_type = R_AARCH64_COPY;
#elif defined(__arm__)
constexpr unsigned copy_type = R_ARM_COPY;
#elif defined(__riscv)
constexpr unsigned copy_type = R_RISCV_COPY;
#elif defined(__powerpc64__)
constexpr unsigned copy_type = R_PPC64_COPY;
#elif defined(__s390x__)
constexpr unsigned copy_type = R_390_COPY;
#else
#error "the copy relocation of this machine is not known"
#endif

#if __ELF_NATIVE_CLASS == 64
inline unsigned reloc_type(ElfW(Xword) info) { return unsigned(ELF64_R_TYPE(info)); }
inline size_t reloc_symbol(ElfW(Xword) info) { return size_t(ELF64_R_SYM(info)); }
#else
inline unsigned reloc_type(ElfW(Word) info) { return unsigned(ELF32_R_TYPE(info)); }
inline size_t reloc_symbol(ElfW(Word) info) { return size_t(ELF32_R_SYM(info)); }
#endif

// The dynamic tables of one loaded object.
struct Image {
    uintptr_t base = 0;
    const ElfW(Dyn) *dynamic = nullptr;
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    const ElfW(Half) *versym = nullptr;
    const char *verneed = nullptr;
    size_t verneed_count = 0;
    const ElfW(Rela) *rela = nullptr;
    size_t rela_bytes = 0;
    const ElfW(Rel) *rel = nullptr;
    size_t rel_bytes = 0;
};

// The loader relocates some entries of the dynamic section in place (glibc
// the table addresses, not DT_VERNEED) and leaves others as offsets from
// the object's base; an offset is below the base of an object loaded at one.
template <typename T> const T *address(const Image &image, ElfW(Addr) value)
{
    return reinterpret_cast<const T *>(value < image.base ? image.base + value : value);
}

struct Search {
    uintptr_t addr;
    Image image;
    bool found;
};

// dl_iterate_phdr: the object whose segments hold the address.
int find_holder(dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<Search *>(data);
    const ElfW(Dyn) *dynamic = nullptr;
    bool holds = false;
    for (unsigned i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && search->addr >= start && search->addr - start < ph.p_memsz)
            holds = true;
        else if (ph.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(start);
    }
    if (!holds)
        return 0;
    search->image.base = info->dlpi_addr;
    search->image.dynamic = dynamic;
    search->found = dynamic != nullptr;
    return 1;
}

bool read_tables(Image &image)
{
    for (const ElfW(Dyn) *d = image.dynamic; d->d_tag != DT_NULL; d++) {
        const ElfW(Addr) v = d->d_un.d_ptr;
        switch (d->d_tag) {
        case DT_SYMTAB: image.symtab = address<ElfW(Sym)>(image, v); break;
        case DT_STRTAB: image.strtab = address<char>(image, v); break;
        case DT_VERSYM: image.versym = address<ElfW(Half)>(image, v); break;
        case DT_VERNEED: image.verneed = address<char>(image, v); break;
        case DT_VERNEEDNUM: image.verneed_count = size_t(d->d_un.d_val); break;
        case DT_RELA: image.rela = address<ElfW(Rela)>(image, v); break;
        case DT_RELASZ: image.rela_bytes = size_t(d->d_un.d_val); break;
        case DT_REL: image.rel = address<ElfW(Rel)>(image, v); break;
        case DT_RELSZ: image.rel_bytes = size_t(d->d_un.d_val); break;
        default: break;
        }
    }
    return image.symtab && image.strtab;
}

// The symbol of a copy relocation at addr, or none (SIZE_MAX).
template <typename R> size_t copied_symbol(const Image &image, const R *relocs, size_t bytes, uintptr_t addr)
{
    for (size_t i = 0; relocs && i < bytes / sizeof(R); i++)
        if (reloc_type(relocs[i].r_info) == copy_type && image.base + relocs[i].r_offset == addr)
            return reloc_symbol(relocs[i].r_info);
    return SIZE_MAX;
}

// The symbol's version is ours, or it has none (an executable linked against
// a build of the library without versions).
bool version_is_ours(const Image &image, size_t symbol)
{
    const unsigned index = image.versym ? image.versym[symbol] & 0x7fffu : 0u;
    if (index <= 1) // VER_NDX_LOCAL, VER_NDX_GLOBAL: unversioned
        return true;
    const char *need = image.verneed;
    for (size_t n = 0; need && n < image.verneed_count; n++) {
        const auto *vn = reinterpret_cast<const ElfW(Verneed) *>(need);
        const char *aux = need + vn->vn_aux;
        for (unsigned k = 0; k < vn->vn_cnt; k++) {
            const auto *va = reinterpret_cast<const ElfW(Vernaux) *>(aux);
            if (va->vna_other == index)
                return std::strcmp(image.strtab + va->vna_name, symbol_version) == 0;
            aux += va->vna_next;
        }
        need += vn->vn_next;
    }
    return false; // a version the object defines itself: its own object
}

// True when addr is the executable's copy of our object `name` of size bytes.
bool is_copy_of_ours(const void *addr, const char *name, size_t size)
{
    Search search{reinterpret_cast<uintptr_t>(addr), {}, false};
    dl_iterate_phdr(find_holder, &search);
    if (!search.found || !read_tables(search.image))
        return false;
    const Image &image = search.image;
    size_t symbol = copied_symbol(image, image.rela, image.rela_bytes, search.addr);
    if (symbol == SIZE_MAX)
        symbol = copied_symbol(image, image.rel, image.rel_bytes, search.addr);
    if (symbol == SIZE_MAX)
        return false;
    const ElfW(Sym) &sym = image.symtab[symbol];
    // At least our size: an address sanitizer's red zone may make it more.
    return std::strcmp(image.strtab + sym.st_name, name) == 0 && sym.st_size >= size &&
           version_is_ours(image, symbol);
}

template <typename T> void choose(T *&use, T *resolved, const char *name, size_t size)
{
    if (resolved != use && is_copy_of_ours(resolved, name, size))
        use = resolved;
}

} // namespace

void zulo::resolve_objects()
{
    // &name reads what the exported name resolved to (the loader's answer
    // for our own references); objects holds our own storage until here.
    choose(objects.config, &zulo_config, "zulo_config", sizeof zulo_config);
    choose(objects.profile, &zuloexp_profile, "zuloexp_profile", sizeof zuloexp_profile);
    choose(objects.profile_name, &zuloexp_profile_name[0], "zuloexp_profile_name", sizeof zuloexp_profile_name);
    choose(objects.dispatcher, &zulo_experiment_dispatcher[0], "zulo_experiment_dispatcher",
           sizeof zulo_experiment_dispatcher);
    choose(objects.buffer_ready, &buffer_ready, "buffer_ready", sizeof buffer_ready);
    choose(objects.buffer_signal, &buffer_signal, "buffer_signal", sizeof buffer_signal);
}
