// Loads a musl build of tarvik.node with musl's dynamic loader, as Node on Alpine would open
// it, and asks its Node-API version. Linked against a stand-in for Node's own symbols (see
// scripts/musl.js), so that every other symbol the add-on needs must come from musl's C
// library: dlopen with RTLD_NOW fails, naming it, when one is missing.
//   load_addon FILE
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: load_addon FILE\n");
    return 2;
  }
  void* addon = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!addon) {
    fprintf(stderr, "load_addon: %s\n", dlerror());
    return 1;
  }
  int (*version)(void) = (int (*)(void))dlsym(addon, "node_api_module_get_api_version_v1");
  void* reg = dlsym(addon, "napi_register_module_v1");
  if (!version || !reg) {
    fprintf(stderr, "load_addon: %s lacks a Node-API entry point\n", argv[1]);
    return 1;
  }
  int v = version();
  if (v < 1) {
    fprintf(stderr, "load_addon: Node-API version %d\n", v);
    return 1;
  }
  printf("load_addon: %s loaded, Node-API version %d\n", argv[1], v);
  return 0;
}
