#pragma once

#include <string>

// Stores one protobuf message in a file and reads it back. The file holds the
// message's plain serialisation: no header, length prefix, checksum or
// version. Instantiated (in ProtoPersistence.cpp) for every message type the
// agent keeps in a file.
//
// Nothing is thrown and nothing goes to the agent log; with `verbose` each
// outcome prints one "$ " line through PersistenceOutput.
template <typename T>
class ProtoPersistence {
 public:
  // True when the file could be opened for writing (the serialisation result
  // itself is not checked). No directories are created.
  static bool persist(const std::string& path, const T& message, bool verbose);
  // The same for a file that must not exist yet: an existing name (a file or
  // a symbolic link) fails like a file that cannot be opened, and is left
  // as it is. The message must be written in full: a file cut short (a full
  // file system) is removed and fails too. errno tells why it failed
  // (EEXIST: the name is taken).
  static bool persistNew(const std::string& path, const T& message, bool verbose);

  // True when the file exists, has a read permission bit and could be opened.
  // The parse result is not checked: bytes that are not a valid message still
  // give true, with whatever the parser left in `message`.
  static bool load(const std::string& path, T& message, bool verbose);
};
