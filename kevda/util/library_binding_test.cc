// How libkevda's references to its own data are bound (the linker launcher
// cmake/link_local_types.py): its vtables and type information inside the
// library at link time, so that loading it does not look thousands of them
// up through every library of the process, while the data that must be one
// object in the process (the static locals of inline functions, whose copies
// the programs and other libraries carry too) is still bound by the loader.
#include <link.h>
#include <stdio.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The lines a command printed; the test fails when it did not end well.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* out = popen(command.c_str(), "r");
  if (!out) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string line;
  char chunk[4096];
  while (fgets(chunk, sizeof(chunk), out)) {
    line += chunk;
    if (line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(pclose(out), 0) << command;
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;)
    fields.push_back(field);
  return fields;
}

std::string WithoutVersion(const std::string& name) {
  return name.substr(0, name.find('@'));
}

struct Library {
  // The symbols the library defines, by name: their binding (GLOBAL, WEAK,
  // UNIQUE) and type (FUNC, OBJECT).
  std::map<std::string, std::pair<std::string, std::string>> defined;
  // The symbols its dynamic relocations name: what the loader looks up.
  std::set<std::string> looked_up;
};

Library Read(const std::string& file) {
  Library library;
  // readelf's "Num: Value Size Type Bind Vis Ndx Name" and "Offset Info Type
  // Symbol's-Value Symbol's-Name + Addend", cut down to what is read here.
  for (const std::string& line :
       Lines("readelf --dyn-syms -W '" + file +
             "' | awk 'NF >= 8 && $1 ~ /:$/ && $7 != \"UND\" "
             "{ print $4, $5, $8 }'")) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() == 3)
      library.defined[WithoutVersion(f[2])] = {f[1], f[0]};
  }
  for (const std::string& name :
       Lines("readelf -r -W '" + file +
             "' | awk '$3 ~ /^R_X86_64_/ && $3 != \"R_X86_64_RELATIVE\" "
             "&& NF >= 5 { print $5 }'")) {
    library.looked_up.insert(WithoutVersion(name));
  }
  return library;
}

// The file of the libkevda this program loaded.
std::string KevdaFile() {
  std::string file;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string wanted = "/libkevda.so";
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
    EXPECT_FALSE(file.empty()) << "libkevda.so is not loaded";
    return Read(file);
  }();
  return library;
}

bool StartsWithAny(const std::string& name,
                   std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

TEST(KevdaLibraryBindingTest, ItsVtablesAndTypeInformationBindInsideIt) {
  const Library& kevda = Kevda();
  size_t kinds_defined = 0;
  std::vector<std::string> looked_up;
  for (const auto& [name, kind] : kevda.defined) {
    if (!StartsWithAny(name, {"_ZTV", "_ZTT", "_ZTC", "_ZTI", "_ZTS"}))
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
    if (kind.second != "OBJECT" || !StartsWithAny(name, {"_ZZ", "_ZGVZ"}))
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
