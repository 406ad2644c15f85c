// Linked into tarvik.node only with the static C++ runtime (TARVIK_STATIC_RUNTIME).
//
// The unwinder of a static libgcc built against glibc 2.35 or newer finds a frame's unwind
// tables through _dl_find_object, which glibc 2.34 does not have; the shipped binary would then
// refuse to load there for this one symbol. The link wraps that call (--wrap=_dl_find_object)
// and this answers it with dl_iterate_phdr, which every glibc has: the loaded object whose
// segments contain the address, and its PT_GNU_EH_FRAME segment.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#ifdef DLFO_STRUCT_HAS_EH_DBASE

struct FindObjectSearch {
  uintptr_t pc;
  struct dl_find_object* result;
  int found;
};

static int visitObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct FindObjectSearch* search = data;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  int contains = 0;
  void* ehFrame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      uintptr_t end = start + segment->p_memsz;
      if (search->pc >= start && search->pc < end) contains = 1;
      if (start < low) low = start;
      if (end > high) high = end;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (void*)start;
    }
  }
  if (!contains) return 0;
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = (void*)low;
  search->result->dlfo_map_end = (void*)high;
  search->result->dlfo_eh_frame = ehFrame;
  search->found = 1;
  return 1;
}

// Same contract as _dl_find_object: 0 and the object's data when `pc` lies in a loaded
// object, -1 otherwise. dlfo_link_map stays null; the unwinder reads only the eh_frame.
__attribute__((visibility("hidden"))) int __wrap__dl_find_object(void* pc,
                                                                 struct dl_find_object* result) {
  struct FindObjectSearch search = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(visitObject, &search);
  return search.found ? 0 : -1;
}

#endif
