#pragma once

#include <map>
#include <string>
#include <vector>

// Test and benchmark helpers around real class files: the class files of a
// JDK image, extracted once.
namespace ClassFiles {

// The class files of <jdkHome>/lib/modules, extracted with the JDK's own
// jimage into a folder of <cacheRoot> on first use and reused afterwards (several
// test processes may ask at once: the first complete extraction wins).
// Returns the folder, or "" with *error set.
std::string extractImage(const std::string& jdkHome, const std::string& cacheRoot, std::string* error);

// Every *.class below dir, sorted.
std::vector<std::string> listClassFiles(const std::string& dir);

bool readFile(const std::string& path, std::vector<unsigned char>& out);
bool writeFile(const std::string& path, const std::vector<unsigned char>& data);

// True when the superclass chain of `name` (internal names, each class's
// superclass in `supers`) reaches `type`, within 64 steps.
bool reaches(const std::map<std::string, std::string>& supers, std::string name, const char* type);

}  // namespace ClassFiles
