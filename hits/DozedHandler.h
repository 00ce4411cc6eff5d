#pragma once

#include <string>

#include "hits/HitHandler.h"

namespace Zor {
class Thread;
}
class DiagLogger;

// The hit handler of HTTP error responses: the HTTP-error capture builds one
// on the request's thread when a servlet sends an error status, and calls
// work(). Its request key (type 10) tells errors apart by status, so a 500
// and a 503 at one place are two keys.
class DozedHandler : public HitHandler {
 public:
  // status: the HTTP status sent; message: the error message given with it
  // (empty when none). The thread and the trace must outlive the handler.
  DozedHandler(const HitHandler::Wiring& wiring, Zor::Thread& thread, int status, const std::string& message,
               DiagLogger& trace);
  ~DozedHandler() override;

  bool initRequestKey() override;
  bool doWork() override;

 private:
  int status_;
  std::string message_;
};
