// Runs one operation of the platform layer, named by the first argument, so
// that platform_test.py can check the layer of every platform from outside:
//   echo                   copies standard input to standard output
//   replace-output         writes, rewinds, writes less, then cuts standard output
//   env NAME               prints the variable's value
//   directory              prints the program's directory
//   join DIRECTORY NAME    prints the joined path
//   replace PATH           replaces the file with standard input
//   replace-beside NAME    the same, for a file in the program's directory
//   version                prints the legal notice and the numbers, one a line
// A failure is printed as "failure", its number and its description.
#include <cstring>
#include <string>

#include "errors/failure.h"
#include "platform/platform.h"

namespace {

void Print(const std::string& text) {
  Platform::WriteBytes(Platform::StdOutputHandle(), text.data(), text.size());
}

std::string ReadAllInput() {
  std::string input;
  char buffer[4096];
  while (size_t n = Platform::ReadBytes(Platform::StdInputHandle(), buffer, sizeof buffer))
    input.append(buffer, n);
  return input;
}

// The operation's failure, printed; or nothing when it did not fail.
Errors::Failure Operation(int argc, char** argv, bool& known) {
  std::string operation = argc > 1 ? argv[1] : "";
  known = true;
  if (operation == "echo" && argc == 2) {
    Print(ReadAllInput());
  } else if (operation == "replace-output" && argc == 2) {
    Platform::Handle out = Platform::StdOutputHandle();
    Print("an answer that is longer than the one after it");
    Platform::RewindOutput(out);
    Print("the final answer");
    Platform::CutOutput(out);
  } else if (operation == "env" && argc == 3) {
    Print(Platform::EnvironmentVariable(argv[2]));
  } else if (operation == "directory" && argc == 2) {
    std::string directory;
    if (Errors::Failure failure = Platform::ProgramDirectory(directory); Errors::Failed(failure))
      return failure;
    Print(directory);
  } else if (operation == "join" && argc == 4) {
    Print(Platform::JoinPath(argv[2], argv[3]));
  } else if (operation == "replace" && argc == 3) {
    if (Errors::Failure failure = Platform::ReplaceFile(argv[2], ReadAllInput());
        Errors::Failed(failure))
      return failure;
    Print("ok");
  } else if (operation == "replace-beside" && argc == 3) {
    std::string directory;
    if (Errors::Failure failure = Platform::ProgramDirectory(directory); Errors::Failed(failure))
      return failure;
    const std::string path = Platform::JoinPath(directory, argv[2]);
    if (Errors::Failure failure = Platform::ReplaceFile(path, ReadAllInput());
        Errors::Failed(failure))
      return failure;
    Print("ok");
  } else if (operation == "version" && argc == 2) {
    Platform::VersionInfo version;
    if (Errors::Failure failure = Platform::ProgramVersion(version); Errors::Failed(failure))
      return failure;
    Print(version.legal_notice + "\n" + std::to_string(version.major) + "\n" +
          std::to_string(version.minor) + "\n" + std::to_string(version.revision) + "\n");
  } else {
    known = false;
  }
  return {};
}

int Run(int argc, char** argv) {
  bool known;
  const Errors::Failure failure = Operation(argc, argv, known);
  if (Errors::Failed(failure)) {
    Print("failure " + std::to_string(failure.number) + " " + failure.description);
    return 1;
  }
  if (!known) {
    Print("usage: platform_probe OPERATION [ARGUMENT...]\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Platform::ExitProcess(Run(argc, argv));
}
