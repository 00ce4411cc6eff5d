#pragma once

namespace Zor {
class Context;
}

// The exception hit handler.
//
// Least form: the handler comes with its own work; until then the exception
// types it classifies by are not set up.
class ExceptionHandler {
 public:
  static void initExceptionTypes(Zor::Context* ctx) {}
};
