// Which library call the loaded Expat draws its hash salt from, read from
// the platform's view of the loaded library.  Platform code only: everything
// R-facing is in info.cpp.
#include <expat.h>

#include <cstdint>
#include <cstring>

#if defined(__linux__) && defined(__LP64__)
#include <link.h>
#define QEL_HAVE_ELF_IMPORTS 1
#endif

#include "rbind.h"

// The source Expat draws its hash salt from.  Expat has no query for it; it
// takes the first that its build found of arc4random_buf, arc4random,
// rand_s (Windows), getrandom, /dev/urandom.  On ELF platforms the loaded
// Expat's own symbol imports show which of the library calls it was built
// with, read from its dynamic section in memory.  Whatever cannot be
// established is reported as "unknown", never guessed.
#if defined(_WIN32)
const char *rbind_expat_entropy_source(void) { return "rand_s"; }
#elif defined(QEL_HAVE_ELF_IMPORTS)
namespace {

struct import_scan {
  uintptr_t address;  // an address inside the loaded Expat
  bool found;
  bool imports[3];  // arc4random_buf, arc4random, getrandom
};

const char *const entropy_calls[] = {"arc4random_buf", "arc4random",
                                     "getrandom"};

// Pointers in the dynamic section are relocated in place by glibc's loader
// but left as offsets by others; an offset is smaller than the load base.
uintptr_t dyn_address(const dl_phdr_info *info, ElfW(Addr) value) {
  return value < info->dlpi_addr ? info->dlpi_addr + value : value;
}

template <typename Rel>
void scan_relocations(const Rel *rel, size_t bytes, const ElfW(Sym) * symtab,
                      const char *strtab, import_scan *scan) {
  for (size_t i = 0; i < bytes / sizeof(Rel); ++i) {
    const size_t index = ELF64_R_SYM(rel[i].r_info);
    if (index == 0) continue;
    const ElfW(Sym) &sym = symtab[index];
    if (sym.st_shndx != SHN_UNDEF) continue;
    for (int k = 0; k < 3; ++k) {
      if (std::strcmp(strtab + sym.st_name, entropy_calls[k]) == 0) {
        scan->imports[k] = true;
      }
    }
  }
}

int scan_object(dl_phdr_info *info, size_t, void *data) {
  import_scan *scan = static_cast<import_scan *>(data);
  bool inside = false;
  const ElfW(Dyn) *dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && scan->address >= start &&
        scan->address - start < ph.p_memsz) {
      inside = true;
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn) *>(start);
    }
  }
  if (!inside) return 0;
  scan->found = true;
  if (dynamic == nullptr) return 1;
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  uintptr_t jmprel = 0, rela = 0, rel = 0;
  size_t jmprel_size = 0, rela_size = 0, rel_size = 0;
  ElfW(Sxword) plt_kind = DT_RELA;
  for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symtab = reinterpret_cast<const ElfW(Sym) *>(
            dyn_address(info, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        strtab =
            reinterpret_cast<const char *>(dyn_address(info, d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        jmprel = dyn_address(info, d->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        jmprel_size = d->d_un.d_val;
        break;
      case DT_PLTREL:
        plt_kind = static_cast<ElfW(Sxword)>(d->d_un.d_val);
        break;
      case DT_RELA:
        rela = dyn_address(info, d->d_un.d_ptr);
        break;
      case DT_RELASZ:
        rela_size = d->d_un.d_val;
        break;
      case DT_REL:
        rel = dyn_address(info, d->d_un.d_ptr);
        break;
      case DT_RELSZ:
        rel_size = d->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (symtab == nullptr || strtab == nullptr) return 1;
  if (jmprel != 0 && plt_kind == DT_RELA) {
    scan_relocations(reinterpret_cast<const ElfW(Rela) *>(jmprel), jmprel_size,
                     symtab, strtab, scan);
  } else if (jmprel != 0) {
    scan_relocations(reinterpret_cast<const ElfW(Rel) *>(jmprel), jmprel_size,
                     symtab, strtab, scan);
  }
  if (rela != 0) {
    scan_relocations(reinterpret_cast<const ElfW(Rela) *>(rela), rela_size,
                     symtab, strtab, scan);
  }
  if (rel != 0) {
    scan_relocations(reinterpret_cast<const ElfW(Rel) *>(rel), rel_size, symtab,
                     strtab, scan);
  }
  return 1;
}

}  // namespace

const char *rbind_expat_entropy_source(void) {
  import_scan scan{};
  // Called through a pointer, the function is Expat's own code, wherever the
  // loader placed it.
  const XML_LChar *(*probe)(void) = &XML_ExpatVersion;
  scan.address = reinterpret_cast<uintptr_t>(probe);
  dl_iterate_phdr(scan_object, &scan);
  for (int k = 0; k < 3; ++k) {
    if (scan.imports[k]) return entropy_calls[k];
  }
  return "unknown";
}
#else
const char *rbind_expat_entropy_source(void) { return "unknown"; }
#endif
