#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The agent's in-memory JSON value and writer. Documents are built in place:
// field, add and operator[] return references into the document.
//
// A value is never shared: copying, assigning or adding a Json transfers it
// and leaves the source null, despite the const reference.
class Json {
 public:
  enum Kind : int32_t {
    NULL_KIND = 0,
    OBJECT = 1,
    ARRAY = 2,
    STRING = 3,
    DOUBLE = 4,
    INT64 = 5,
    UINT64 = 6,
    BOOLEAN = 7,
  };

  Json() : kind_(NULL_KIND) { payload_.bits = 0; }
  Json(const std::string& text);
  Json(const char* text);
  Json(double value);
  Json(long long value);
  Json(int value) : Json(static_cast<long long>(value)) {}
  Json(long value) : Json(static_cast<long long>(value)) {}
  Json(unsigned long long value);
  Json(unsigned int value) : Json(static_cast<unsigned long long>(value)) {}
  Json(unsigned long value) : Json(static_cast<unsigned long long>(value)) {}
  Json(bool value);

  // Transfers: the source becomes null.
  Json(const Json& other);
  Json& operator=(const Json& other);
  static void move(Json& target, const Json& source);

  ~Json() { free(*this); }
  // Frees what the value owns and makes it null.
  static void free(Json& value);

  Kind kind() const { return kind_; }

  // Objects: the member with that key, inserted as null when absent. A value
  // that is not an object becomes an empty one first.
  Json& field(const char* key);
  Json& field(const std::string& key);
  Json& operator[](const std::string& key) { return field(key); }
  Json& operator[](const char* key) { return field(key); }
  void initObject();

  // Arrays. A value that is not an array becomes an empty one first.
  Json& add();
  Json& add(const Json& value);
  Json& operator[](unsigned long index);
  Json& operator[](int index) { return (*this)[static_cast<unsigned long>(index)]; }
  void initArray();

  // null 0; object members; array elements; every other kind 1.
  unsigned long size() const;

  std::string serialize() const;
  std::string prettyPrint(const std::string& indent, unsigned short depth = 1) const;
  static std::string escapeString(const std::string& text);

  // Read access for walkers of a document (null when of another kind).
  const std::map<std::string, Json>* object() const { return kind_ == OBJECT ? payload_.object : nullptr; }
  const std::vector<Json>* array() const { return kind_ == ARRAY ? payload_.array : nullptr; }
  const std::string* string() const { return kind_ == STRING ? payload_.text : nullptr; }
  double asDouble() const { return kind_ == DOUBLE ? payload_.number : 0.0; }
  long long asInt64() const { return kind_ == INT64 ? payload_.signedNumber : 0; }
  unsigned long long asUint64() const { return kind_ == UINT64 ? payload_.unsignedNumber : 0; }
  bool asBool() const { return kind_ == BOOLEAN && payload_.flag; }

 private:
  void serializeInto(std::string& out) const;
  void prettyPrintInto(std::string& out, const std::string& indent, unsigned short depth) const;

  union Payload {
    uint64_t bits;
    std::map<std::string, Json>* object;
    std::vector<Json>* array;
    std::string* text;
    double number;
    long long signedNumber;
    unsigned long long unsignedNumber;
    bool flag;
  };

  // mutable: a transfer empties a source reached through a const reference.
  mutable Payload payload_;
  mutable Kind kind_;
};
