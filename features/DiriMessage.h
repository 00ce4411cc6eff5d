#pragma once

// The message of one log event as the agent's Java side hands it over: the
// event is a String (the message itself), or an object whose String field
// "message" (else "msg") holds it, or whose own toString gives it; the
// toString of java.lang.Object is never taken for a message. A new message
// (the old one with the event's short link) is written back into the first
// of those fields the event has; a String cannot take one.
//
// Every Java exception a look-up, a toString or a store raises is cleared:
// that step counts as failed and the next one is tried.

#include <string>

#include "jvm/Handles.h"
#include "jvm/String.h"

namespace Zor {
class Class;
}

class DiriMessage {
 public:
  explicit DiriMessage(Zor::Object& event);
  DiriMessage(const DiriMessage&) = delete;
  DiriMessage& operator=(const DiriMessage&) = delete;

  bool hasMessage() const { return found_; }
  // The text (modified UTF-8), valid while this object lives; "" without one.
  const char* message();
  // True when text was written into the event object.
  bool updateMessage(Zor::String& text);

  bool initializeFromStringField(Zor::Class& cls, const std::string& name);
  bool initializeFromToStringMethod(Zor::Class& cls);
  bool updateStringField(Zor::Class& cls, const std::string& name, Zor::String& text);

 private:
  bool eventIsString();

  Zor::Object& event_;
  Zor::String message_;
  bool found_ = false;
};
