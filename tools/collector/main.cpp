// The test collector as a program, for running an agent against by hand or
// from integration tests.
//
//   collector [--port N] [--bind ADDRESS] [--out FOLDER] [--https]
//             [--cert FILE --key FILE] [--exit-after SECONDS]
//             [--filters FILE] [--redaction FILE]
//             [--status CODE] [--never-answer] [--outage FROM,TO]
//             [--trickle PATH[,BYTES,MILLISECONDS]]
//
// Prints "listening <base URL>" once, then one line per hit (followed by its
// exception and its frames with their locals, each line indented), per request
// whose body is not its path's message ("undecodable <path>: <size> bytes",
// answered 400) and per request to a path the agent never uses ("unknown
// path <path>: <size> bytes", answered 404). With --out, every request is
// written there as one JSON file; the folder is created when missing, and a
// folder that cannot be written stops the program at start. --https without
// --cert makes a self-signed certificate in the output folder (or the
// temporary folder); with --https the line after "listening" is
// "certificate <file>", the file an agent can trust with SSL_CERT_FILE. Stops on SIGINT or SIGTERM, or after
// --exit-after seconds.
//
// At registration it pushes what a collector set up with nothing else would:
// the agent's shipped default filters and data redaction, with patterns for
// card numbers and e-mail addresses (tools/collector/resources). --filters
// pushes the given "filters.yaml" text instead (the agent uses it from its
// next start); --redaction pushes the given data redaction instead, a
// Zuvivu.PDuzaraSettings in protobuf text format (as in
// hits/resources/duzara.default.txtpb).
//
// A collector in trouble, for trying the agent against one: --status answers
// every request with that HTTP status and no body; --never-answer accepts
// every connection and reads its request, then never answers; --outage stops
// listening FROM seconds after the start and listens again on the same port
// at TO seconds, printing "down" and "up" when it does; --trickle answers
// every request on PATH with a reply that announces BYTES (1048576) and sends
// one byte every MILLISECONDS (300), a collector that all but stands still.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Key.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/CollectorCatalog.h"
#include "tools/collector/HitPrinter.h"
#include "tools/collector/SelfSignedCertificate.h"
#include "tools/collector/ShippedDefaults.h"

namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void printRequest(const TestCollector::RecordedRequest& request) {
  const std::string size = std::to_string(request.body.size()) + " bytes";
  if (!TestCollector::Catalog::isProtocolPath(request.path)) {
    printLine("unknown path " + request.path + ": " + size);
    return;
  }
  if (request.decodeFailed) {
    printLine("undecodable " + request.path + ": " + size);
    return;
  }
  if (request.path != "/agent/hv5") return;
  HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
  const Key::PRequestKeyV5& key = hit.public_metadata().request_key();
  std::string line = "hit " + std::to_string(request.sequence) + " " +
                     HitV5::PHitV5::descriptor()
                         ->FindFieldByName("event_type")
                         ->enum_type()
                         ->FindValueByNumber(hit.event_type())
                         ->name() +
                     " " + key.class_name() + "." + key.method_name() + key.method_desc() + ":" +
                     std::to_string(key.instruction_index());
  if (hit.public_metadata().hit_header().has_exception_header()) {
    line += " " + hit.public_metadata().hit_header().exception_header().exception_name();
  }
  printLine(line);
  for (const std::string& detail : TestCollector::HitPrinter::describe(hit)) printLine(detail);
}

int usage() {
  std::fprintf(stderr,
               "usage: collector [--port N] [--bind ADDRESS] [--out FOLDER] [--https] "
               "[--cert FILE --key FILE] [--exit-after SECONDS] [--filters FILE] [--redaction FILE] "
               "[--status CODE] [--never-answer] [--outage FROM,TO] [--trickle PATH[,BYTES,MILLISECONDS]]\n");
  return 2;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The registration reply: the shipped defaults, or the files given.
Agent::PAgentRegistered registrationReply(const std::string& filtersFile, const std::string& redactionFile) {
  using TestCollector::ShippedDefaults;
  std::string filters = ShippedDefaults::filtersYaml();
  if (!filtersFile.empty()) {
    filters = fileText(filtersFile);
    ShippedDefaults::checkYaml(filters, filtersFile);
  }
  Zuvivu::PDuzaraSettings redaction =
      redactionFile.empty() ? ShippedDefaults::redaction()
                            : ShippedDefaults::redactionFromText(fileText(redactionFile), redactionFile);
  return TestCollector::Collector::registrationReply(filters, redaction);
}

// "FROM,TO" in seconds (decimals allowed), FROM before TO; false otherwise.
bool parseOutage(const std::string& text, std::chrono::milliseconds& from, std::chrono::milliseconds& to) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  char* end = nullptr;
  const std::string first = text.substr(0, comma);
  const std::string second = text.substr(comma + 1);
  const double down = std::strtod(first.c_str(), &end);
  if (first.empty() || *end != '\0') return false;
  const double up = std::strtod(second.c_str(), &end);
  if (second.empty() || *end != '\0' || !(down >= 0) || !(up > down) || up > 86400.0) return false;
  from = std::chrono::milliseconds(static_cast<long long>(down * 1000));
  to = std::chrono::milliseconds(static_cast<long long>(up * 1000));
  return true;
}

// "PATH" or "PATH,BYTES,MILLISECONDS" (a path beginning with "/", BYTES and
// MILLISECONDS above 0); false otherwise.
bool parseTrickle(const std::string& text, std::string& path, uint64_t& bytes,
                  std::chrono::milliseconds& every) {
  const size_t comma = text.find(',');
  path = text.substr(0, comma);
  if (path.empty() || path[0] != '/') return false;
  if (comma == std::string::npos) return true;
  const size_t second = text.find(',', comma + 1);
  if (second == std::string::npos) return false;
  const std::string size = text.substr(comma + 1, second - comma - 1);
  const std::string interval = text.substr(second + 1);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(size.c_str(), &end, 10);
  if (size.empty() || *end != '\0' || n == 0) return false;
  const long long ms = std::strtoll(interval.c_str(), &end, 10);
  if (interval.empty() || *end != '\0' || ms <= 0) return false;
  bytes = n;
  every = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestCollector::Collector::Options options;
  int exitAfter = 0;
  std::string filtersFile;
  std::string redactionFile;
  int everyStatus = 0;
  bool neverAnswer = false;
  bool outage = false;
  std::chrono::milliseconds outageFrom{0};
  std::chrono::milliseconds outageTo{0};
  std::string tricklePath;
  uint64_t trickleBytes = 1 << 20;
  std::chrono::milliseconds trickleEvery{300};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--https") {
      options.https = true;
    } else if (arg == "--port" && (v = value())) {
      options.port = static_cast<uint16_t>(std::atoi(v));
    } else if (arg == "--bind" && (v = value())) {
      options.bindAddress = v;
    } else if (arg == "--out" && (v = value())) {
      options.dumpFolder = v;
    } else if (arg == "--cert" && (v = value())) {
      options.certificateFile = v;
    } else if (arg == "--key" && (v = value())) {
      options.privateKeyFile = v;
    } else if (arg == "--exit-after" && (v = value())) {
      exitAfter = std::atoi(v);
    } else if (arg == "--filters" && (v = value())) {
      filtersFile = v;
    } else if (arg == "--redaction" && (v = value())) {
      redactionFile = v;
    } else if (arg == "--status" && (v = value())) {
      everyStatus = std::atoi(v);
      if (everyStatus < 100 || everyStatus > 599) return usage();
    } else if (arg == "--never-answer") {
      neverAnswer = true;
    } else if (arg == "--trickle" && (v = value())) {
      if (!parseTrickle(v, tricklePath, trickleBytes, trickleEvery)) return usage();
    } else if (arg == "--outage" && (v = value())) {
      outage = parseOutage(v, outageFrom, outageTo);
      if (!outage) return usage();
    } else {
      return usage();
    }
  }

  // Block the stop signals before any server thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    // Before the certificate, which may be written there.
    if (!options.dumpFolder.empty()) TestCollector::Collector::prepareDumpFolder(options.dumpFolder);
    if (options.https && options.certificateFile.empty()) {
      std::string folder = options.dumpFolder;
      if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
      }
      auto identity = TestCollector::SelfSignedCertificate::create(folder);
      options.certificateFile = identity.certificateFile;
      options.privateKeyFile = identity.privateKeyFile;
    }
    options.onRequest = &printRequest;
    TestCollector::Collector collector;
    collector.setRegistrationReply(registrationReply(filtersFile, redactionFile));
    collector.start(options);
    collector.answerEveryRequestWith(everyStatus);
    collector.neverAnswer(neverAnswer);
    if (!tricklePath.empty()) collector.trickleReplies(tricklePath, trickleBytes, trickleEvery);
    std::printf("listening %s\n", collector.baseUrl().c_str());
    // What an agent trusts the collector with: SSL_CERT_FILE=<that file>.
    if (options.https) std::printf("certificate %s\n", options.certificateFile.c_str());
    std::fflush(stdout);
    if (outage) {
      collector.scheduleOutage(outageFrom, outageTo,
                               [](bool listening) { printLine(listening ? "up" : "down"); });
    }

    if (exitAfter > 0) {
      timespec limit{exitAfter, 0};
      sigtimedwait(&stopSignals, nullptr, &limit);
    } else {
      int signal = 0;
      sigwait(&stopSignals, &signal);
    }
    collector.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collector: %s\n", e.what());
    return 1;
  }
  return 0;
}
