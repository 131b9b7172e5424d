// The exported C interface arrives with the start-up of the library stack;
// until then the library only carries its name.
extern "C" __attribute__((visibility("default"))) const char* QuenmarkLibraryName() {
  return "quenmark";
}
