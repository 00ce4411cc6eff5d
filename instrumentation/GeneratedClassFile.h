#pragma once

// Puts a generated class file in place for the bootstrap class loader.
//
// The boot loader runs whatever it finds under the generated class folders
// with full privileges, and the frame-slot folder is shared by every agent
// process of the environment. So a generated class is never taken from
// disk as found: the bytes are written to a fresh file that nobody else can
// have prepared (O_CREAT|O_EXCL|O_NOFOLLOW, owner-only, a name unique to this
// process and call) and then renamed over the final name. The rename also
// makes a complete file appear at once for another JVM that opens the same
// name while we write.

#include <string>
#include <vector>

#include "classfile/Class.h"

class GeneratedClassFile {
 public:
  enum class Result { Installed, WriteFailed, RenameFailed };

  // Fills a new method's code through the code's own writer: body gets the
  // writer, with the class's pool, between begin and end.
  template <typename Body>
  static void buildCode(RUD::Class& model, RUD::Method& method, int maxStack, int maxLocals, Body body) {
    RUD::Code& code = method.code;
    code.state = RUD::CodeBuilder::Building;
    RUD::CodeVisitor& writer = *code.writer;
    writer.setPool(&model.pool);
    writer.begin();
    body(writer);
    writer.end();
    code.state = RUD::CodeBuilder::Idle;
    code.max_stack = static_cast<RUD::u2>(maxStack);
    code.max_locals = static_cast<RUD::u2>(maxLocals);
  }

  // The class model's bytes, written into bytes' own buffer (what it held is
  // replaced, its capacity kept: a caller that reserved about the class's
  // size spares the doublings of a growing vector); false, and bytes left
  // empty, when the writer refuses the model.
  static bool toBytes(const RUD::Class& model, std::vector<unsigned char>& bytes);

  // Writes bytes to a new file named tempStem + a unique suffix + ".class"
  // (its missing folders created first), then renames it to finalPath
  // (whose missing folders are created too). On a failed write or rename the
  // temporary file is removed; tempPath receives its name in every case
  // where one was chosen.
  static Result install(const std::string& tempStem, const std::string& finalPath,
                        const std::vector<unsigned char>& bytes, std::string& tempPath);
};
