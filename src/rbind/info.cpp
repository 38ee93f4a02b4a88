// The routines that report on the library itself, and the live-arena count.
#include <expat.h>

#include <cstring>

#if defined(__linux__) && defined(__LP64__)
#include <link.h>
#define QEL_HAVE_ELF_IMPORTS 1
#endif


#include "rbind.h"

int32_t rbind_live_arenas = 0;

namespace {

// What the linked Expat says about its own build.  Every field is read from
// XML_GetFeatureList at run time, so the report describes the library that
// is actually loaded, not the one the headers came from.
struct expat_build {
  bool namespaces = false;
  bool dtd = false;
  bool general_entities = false;
  bool ge_listed = false;
  long context_bytes = 0;
  long xml_char_bytes = 1;
};

expat_build read_expat_build() {
  expat_build b;
  for (const XML_Feature *f = XML_GetFeatureList();
       f != nullptr && f->feature != XML_FEATURE_END; ++f) {
    switch (f->feature) {
      case XML_FEATURE_NS:
        b.namespaces = true;
        break;
      case XML_FEATURE_DTD:
        b.dtd = true;
        break;
      case XML_FEATURE_CONTEXT_BYTES:
        b.context_bytes = f->value;
        break;
      case XML_FEATURE_SIZEOF_XML_CHAR:
        b.xml_char_bytes = f->value;
        break;
      default:
        // Expat 2.6 added a switch for general entities and lists it as
        // "XML_GE"; matching the name keeps this compiling against older
        // headers, which lack the enumerator.
        if (f->name != nullptr && std::strcmp(f->name, "XML_GE") == 0) {
          b.ge_listed = true;
          b.general_entities = true;
        }
        break;
    }
  }
  if (!b.ge_listed) {
    // Before 2.6 general entities could not be switched off on their own:
    // they came with DTD support.  From 2.6 on, an absent "XML_GE" means off.
    XML_Expat_Version v = XML_ExpatVersionInfo();
    bool has_ge_switch = v.major > 2 || (v.major == 2 && v.minor >= 6);
    b.general_entities = has_ge_switch ? false : b.dtd;
  }
  return b;
}

const char *byte_order() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1 ? "little" : "big";
}

// The source Expat draws its hash salt from.  Expat has no query for it; it
// takes the first that its build found of arc4random_buf, arc4random,
// rand_s (Windows), getrandom, /dev/urandom.  On ELF platforms the loaded
// Expat's own symbol imports show which of the library calls it was built
// with, read from its dynamic section in memory.  Whatever cannot be
// established is reported as "unknown", never guessed.
#if defined(_WIN32)
const char *entropy_source() { return "rand_s"; }
#elif defined(QEL_HAVE_ELF_IMPORTS)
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

const char *entropy_source() {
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
const char *entropy_source() { return "unknown"; }
#endif

// Whether the engine was built with, and switches on, Expat's reparse
// deferral (without it, the engine holds input back itself while a long
// token is pending) and Expat's allocation tracker.
#if defined(QEL_HAVE_REPARSE_DEFERRAL)
constexpr bool reparse_deferral = true;
#else
constexpr bool reparse_deferral = false;
#endif
#if defined(QEL_HAVE_ALLOC_TRACKER)
constexpr bool alloc_tracker = true;
#else
constexpr bool alloc_tracker = false;
#endif

SEXP utf8_scalar(const char *text) {
  return Rf_ScalarString(Rf_mkCharCE(text, CE_UTF8));
}

}  // namespace

extern "C" {

SEXP C_qelml_info(void) {
  // The probe parser is created and freed before any R allocation, so an R
  // error cannot leave it behind.
  XML_Parser probe = XML_ParserCreateNS(nullptr, '\x0C');
  const bool parser_ok = probe != nullptr;
  if (probe != nullptr) XML_ParserFree(probe);
  const expat_build b = read_expat_build();

  static const char *const names[] = {
      "expat_version",    "namespaces",    "dtd",
      "general_entities", "context_bytes", "xml_char_bytes",
      "byteorder",        "entropy",       "parser_ok",
      "reparse_deferral", "alloc_tracker"};
  const int n = 11;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(out, 0, utf8_scalar(XML_ExpatVersion()));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(b.namespaces));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(b.dtd));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(b.general_entities));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(static_cast<int>(b.context_bytes)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(static_cast<int>(b.xml_char_bytes)));
  SET_VECTOR_ELT(out, 6, utf8_scalar(byte_order()));
  SET_VECTOR_ELT(out, 7, utf8_scalar(entropy_source()));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(parser_ok));
  SET_VECTOR_ELT(out, 9, Rf_ScalarLogical(reparse_deferral));
  SET_VECTOR_ELT(out, 10, Rf_ScalarLogical(alloc_tracker));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

SEXP C_qel_status_names(void) {
  const int n = 15;
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i,
                   Rf_mkChar(qel_status_name(static_cast<qel_status>(i))));
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_live_arenas(void) {
  return Rf_ScalarReal(static_cast<double>(rbind_live_arenas));
}

}  // extern "C"
