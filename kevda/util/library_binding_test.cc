// How libkevda's references to its own data are bound (the linker launcher
// cmake/link_local_types.py): its vtables and type information inside the
// library at link time, so that loading it does not look thousands of them
// up through every library of the process, while the data that must be one
// object in the process (the static locals of inline functions, whose copies
// the programs and other libraries carry too) is still bound by the loader.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool StartsWithAny(std::string_view name,
                   std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

// The vtables, VTTs, construction vtables and type information.
bool IsTypeData(std::string_view name) {
  return StartsWithAny(name, {"_ZTV", "_ZTT", "_ZTC", "_ZTI", "_ZTS"});
}
// The static locals of inline functions and their guards.
bool IsInlineStatic(std::string_view name) {
  return StartsWithAny(name, {"_ZZ", "_ZGVZ"});
}

// Of the library's dynamic symbols only the kinds the checks below are
// about: the whole table of the sanitizer build is tens of thousands.
struct Library {
  // The symbols the library defines, by name: their binding (GLOBAL, WEAK,
  // UNIQUE) and type (FUNC, OBJECT).
  std::unordered_map<std::string, std::pair<std::string, std::string>> defined;
  // The symbols its dynamic relocations name: what the loader looks up.
  std::unordered_set<std::string> looked_up;
};

std::string BindingName(unsigned char bind) {
  switch (bind) {
    case STB_LOCAL:
      return "LOCAL";
    case STB_GLOBAL:
      return "GLOBAL";
    case STB_WEAK:
      return "WEAK";
    case STB_GNU_UNIQUE:
      return "UNIQUE";
  }
  return std::to_string(bind);
}

std::string TypeName(unsigned char type) {
  switch (type) {
    case STT_NOTYPE:
      return "NOTYPE";
    case STT_OBJECT:
      return "OBJECT";
    case STT_FUNC:
      return "FUNC";
    case STT_SECTION:
      return "SECTION";
    case STT_FILE:
      return "FILE";
    case STT_TLS:
      return "TLS";
    case STT_GNU_IFUNC:
      return "IFUNC";
  }
  return std::to_string(type);
}

// The file mapped whole for reading; the sanitizer build's library is a
// few hundred megabytes, of which only the dynamic symbols and the
// relocations are touched.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* data = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_)
      munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `count` objects of T at `offset`, or null when they run past the end.
  template <typename T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (!data_ || offset > size_ || count > (size_ - offset) / sizeof(T))
      return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// What the loader reads of `file`: its dynamic symbol table (the symbols
// it defines) and the relocations against that table, in .rela.dyn and
// .rela.plt alike, apart from the relative ones, which name no symbol.
Library Read(const std::string& file) {
  Library library;
  const MappedFile elf(file);
  const Elf64_Ehdr* header = elf.At<Elf64_Ehdr>(0);
  if (!header || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr)) {
    ADD_FAILURE() << file << " is not a 64-bit ELF file";
    return library;
  }
  const Elf64_Shdr* sections =
      elf.At<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (!sections) {
    ADD_FAILURE() << file << ": the section headers run past its end";
    return library;
  }
  // The dynamic symbols and their names.
  const Elf64_Sym* symbols = nullptr;
  uint64_t symbol_count = 0;
  const char* names = nullptr;
  uint64_t names_size = 0;
  size_t dynsym_index = 0;
  for (size_t i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& section = sections[i];
    if (section.sh_type != SHT_DYNSYM || section.sh_link >= header->e_shnum)
      continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    symbol_count = section.sh_size / sizeof(Elf64_Sym);
    symbols = elf.At<Elf64_Sym>(section.sh_offset, symbol_count);
    names = elf.At<char>(strings.sh_offset, strings.sh_size);
    names_size = strings.sh_size;
    dynsym_index = i;
    break;
  }
  if (!symbols || !names || names_size == 0) {
    ADD_FAILURE() << file << " has no readable dynamic symbol table";
    return library;
  }
  auto name_of = [&](uint64_t index) -> std::string_view {
    const uint32_t at = symbols[index].st_name;
    if (at >= names_size)
      return std::string_view();
    return std::string_view(names + at, strnlen(names + at, names_size - at));
  };
  auto watched = [](std::string_view name) {
    return IsTypeData(name) || IsInlineStatic(name);
  };
  for (uint64_t i = 1; i < symbol_count; ++i) {
    const Elf64_Sym& symbol = symbols[i];
    const std::string_view name = name_of(i);
    if (symbol.st_shndx == SHN_UNDEF || !watched(name))
      continue;
    library.defined[std::string(name)] = {
        BindingName(ELF64_ST_BIND(symbol.st_info)),
        TypeName(ELF64_ST_TYPE(symbol.st_info))};
  }
  size_t relocations = 0;
  for (size_t i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& section = sections[i];
    if (section.sh_type != SHT_RELA || section.sh_link != dynsym_index)
      continue;
    const uint64_t count = section.sh_size / sizeof(Elf64_Rela);
    const Elf64_Rela* rela = elf.At<Elf64_Rela>(section.sh_offset, count);
    if (!rela) {
      ADD_FAILURE() << file << ": a relocation section runs past its end";
      continue;
    }
    relocations += count;
    for (uint64_t r = 0; r < count; ++r) {
      const uint64_t symbol = ELF64_R_SYM(rela[r].r_info);
      if (ELF64_R_TYPE(rela[r].r_info) == R_X86_64_RELATIVE || symbol == 0)
        continue;
      if (symbol >= symbol_count) {
        ADD_FAILURE() << file << ": relocation " << r << " names symbol "
                      << symbol << " of " << symbol_count;
        continue;
      }
      const std::string_view name = name_of(symbol);
      if (watched(name))
        library.looked_up.emplace(name);
    }
  }
  EXPECT_GT(relocations, 0u) << file << " has no dynamic relocations";
  return library;
}

// The file of the libkevda this program loaded.
std::string KevdaFile() {
  std::string file;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string wanted = "/libkevda_full.so";
        if (name.size() > wanted.size() &&
            name.compare(name.size() - wanted.size(), wanted.size(), wanted) ==
                0) {
          *static_cast<std::string*>(found) = name;
          return 1;
        }
        return 0;
      },
      &file);
  return file;
}

const Library& Kevda() {
  static const Library library = [] {
    const std::string file = KevdaFile();
    EXPECT_FALSE(file.empty()) << "libkevda_full.so is not loaded";
    return Read(file);
  }();
  return library;
}

TEST(KevdaLibraryBindingTest, ItsVtablesAndTypeInformationBindInsideIt) {
  const Library& kevda = Kevda();
  size_t kinds_defined = 0;
  std::vector<std::string> looked_up;
  for (const auto& [name, kind] : kevda.defined) {
    if (!IsTypeData(name))
      continue;
    ++kinds_defined;
    if (kevda.looked_up.count(name))
      looked_up.push_back(name);
  }
  // Still exported: the other libraries' classes derive from these.
  EXPECT_GT(kinds_defined, 1000u);
  EXPECT_TRUE(looked_up.empty())
      << looked_up.size() << " of " << kinds_defined
      << " still looked up at load, the first: " << looked_up.front();
}

TEST(KevdaLibraryBindingTest, TheStaticLocalsOfInlineFunctionsStayOneObject) {
  // An inline function's static local (and its guard) is defined in every
  // library and program that calls the function; only the loader's binding
  // makes them all use one, which a singleton needs.
  const Library& kevda = Kevda();
  size_t statics = 0;
  std::vector<std::string> bound_inside;
  for (const auto& [name, kind] : kevda.defined) {
    if (kind.second != "OBJECT" || !IsInlineStatic(name))
      continue;
    ++statics;
    if (!kevda.looked_up.count(name))
      bound_inside.push_back(name);
  }
  EXPECT_GT(statics, 0u);
  EXPECT_TRUE(bound_inside.empty())
      << bound_inside.size()
      << " bound inside the library, the first: " << bound_inside.front();
}

}  // namespace
