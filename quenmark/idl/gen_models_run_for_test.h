// The generator run of the generator's tests: writes a folder of tables,
// runs tools/gen_models over it and hands back its exit status, its
// refusals and, when asked, one of the files it wrote.
#ifndef QUENMARK_IDL_GEN_MODELS_RUN_FOR_TEST_H_
#define QUENMARK_IDL_GEN_MODELS_RUN_FOR_TEST_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "util/file/temp_dir_for_test.h"

namespace quenmark::gen_models_test {

struct GenRun {
  int status = 0;
  std::string errors;
};

using Files = std::map<std::string, std::string>;

// Runs the generator over `files` (paths under the tables' folder); the real
// registry stands in unless `files` has one. When `generated` is given,
// reads that output file into `text`.
inline GenRun Generate(const Files& files,
                       const std::string& generated = "",
                       std::string* text = nullptr) {
  util::file::TempDirForTest temp;
  std::string idl = temp.Path("idl");
  std::filesystem::create_directories(idl + "/interface_ids");
  if (!files.count("registry.json")) {
    std::filesystem::copy_file(
        std::string(TAVELIN_SOURCE_DIR) + "/idl/models/registry.json",
        idl + "/registry.json");
  }
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(
        std::filesystem::path(idl + "/" + path).parent_path());
    std::ofstream(idl + "/" + path) << content;
  }
  std::string errors = temp.Path("errors.txt");
  std::string command = std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
                        "/tools/gen_models/gen_models.py --idl " + idl +
                        " --out " + temp.Path("out") + " 2> " + errors;
  GenRun run;
  run.status = std::system(command.c_str());
  std::stringstream read;
  read << std::ifstream(errors).rdbuf();
  run.errors = read.str();
  if (text) {
    std::stringstream out;
    out << std::ifstream(temp.Path("out") + "/" + generated).rdbuf();
    *text = out.str();
  }
  return run;
}

}  // namespace quenmark::gen_models_test

#endif  // QUENMARK_IDL_GEN_MODELS_RUN_FOR_TEST_H_
