// The secrets of the command line and the environment, in a real JVM through
// the loader: the agent's own token in its option string, a password inside
// a JDBC URL, a program's "--db-password=" argument, a token in
// JAVA_TOOL_OPTIONS and a password in a URL of the environment reach
// neither the collector (the registration's command line, the agent's
// information, the JVM facts of hits) nor the agent log; the agent's folders
// and its log are its owner's alone. The command line's secrets that a
// program copies into what its hits record (locals, fields, array elements,
// log messages, recent log lines, an exception's message) arrive masked;
// values whose names only hold such a word (a user name, the JVM's user
// properties, a key store's type, a setting) arrive as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "HitSnapshot.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "support/NeedsLoggingJars.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace agent_secrets_test {

// The collector's paths of the registration and of hits.
const char kRegistration[] = "/agent/ra";
const char kHits[] = "/agent/hv5";

namespace fs = std::filesystem;

mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The umask of servers that let every user read new files: what the agent
// creates must not depend on it.
struct OpenUmask {
  OpenUmask() : previous(::umask(022)) {}
  ~OpenUmask() { ::umask(previous); }
  mode_t previous;
};

TEST(AgentSecrets, CommandLineAndEnvironmentSecretsStayInTheJvmAndTheAgentsFilesAreItsOwn) {
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  OpenUmask umask;
  AgentInstallation install;
  const std::vector<std::string> secrets = {"TOKEN-SECRET-0", "APP-SECRET-1", "JDBC-SECRET-2",
                                            "TOOL-SECRET-3", "ENV-SECRET-4"};
  // log.limit=-1 keeps the agent log after the run, as a start that never
  // reached its collector does.
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=TOKEN-SECRET-0,application.name=secrets-app,env.id=env-s,"
                              "deployment.name=1.0,disable.boot.time=true,log.limit=-1,stats.interval=1";
  std::map<std::string, std::string> environment = install.environment();
  environment["JAVA_TOOL_OPTIONS"] = "-Dapi.token=TOOL-SECRET-3";
  environment["SHOP_DATABASE_URL"] = "postgres://shop:ENV-SECRET-4@db.example/shop";
  ChildResult run =
      runJava(JvmArgs("fixtures.DefaultSecrets")
                  .agent(install.loader(), options)
                  .option("-Djdbc.url=jdbc:postgresql://shop:JDBC-SECRET-2@db.example:5432/shop")
                  .checkJni()
                  // The start-up report's last section: the
                  // command line and the configuration are in
                  // the log by then. The fixture then throws,
                  // waits for its hit to be sent, and ends; the
                  // last argument is only the secret the
                  // command line shows.
                  .args({install.logsDir(), "Environment_Variables:", "sendClientMessage_called_for_hitV5",
                         "--db-password=APP-SECRET-1"}),
              environment);
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "settings in force"));
  EXPECT_TRUE(hasLine(run.out, "second text seen"));
  ASSERT_TRUE(collector.waitFor(kHits, 1, std::chrono::seconds(1)));

  // The registration carries the token in its own field, which is how the
  // collector knows the agent; nowhere else, and no other secret anywhere.
  size_t registrations = 0;
  std::string commandLine;
  for (const auto& request : collector.requests()) {
    SCOPED_TRACE(request.path);
    std::string body = request.body;
    if (request.path == kRegistration) {
      Agent::PRegisterAgent registration = request.bodyAs<Agent::PRegisterAgent>();
      EXPECT_EQ(registration.token(), "TOKEN-SECRET-0");
      registration.clear_token();
      commandLine = registration.command_line();
      body = registration.SerializeAsString();
      ++registrations;
    }
    for (const std::string& secret : secrets) EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_GE(registrations, 1u);
  EXPECT_THAT(commandLine, HasSubstr(",token=[REDACTED],"));
  EXPECT_THAT(commandLine, HasSubstr("-Djdbc.url=jdbc:postgresql://shop:[REDACTED]@db.example:5432/shop"));
  EXPECT_THAT(commandLine, HasSubstr(" --db-password=[REDACTED]"));

  // The hit's JVM facts: the program's arguments, the JVM's properties and
  // the environment, each shown with its secret hidden.
  const auto hits = collector.requests(kHits);
  ASSERT_FALSE(hits.empty());
  const std::string facts = hits.front().bodyAs<HitV5::PHitV5>().DebugString();
  EXPECT_THAT(facts, HasSubstr("--db-password=[REDACTED]"));
  EXPECT_THAT(facts, HasSubstr("postgres://shop:[REDACTED]@db.example/shop"));
  EXPECT_THAT(facts, HasSubstr("-Dapi.token=[REDACTED]"));

  // The agent log: the command line and the configuration, without them.
  EXPECT_THAT(log, HasSubstr("Command Line Arguments:"));
  for (const std::string& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;

  // Owner-only, whatever the umask.
  const std::string root = install.home + "/.kavrin";
  for (const std::string& folder : {root, root + "/logs", root + "/conf", root + "/locks", root + "/cache",
                                    root + "/backend", root + "/backend/conf"}) {
    EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
  }
  size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(install.logsDir())) {
    if (entry.path().filename().string().rfind("agent.", 0) != 0) continue;
    ++logs;
    EXPECT_EQ(permissionsOf(entry.path().string()), 0600u) << entry.path();
  }
  EXPECT_EQ(logs, 1u);
  EXPECT_EQ(collector.undecodableCount(), 0u);
  collector.stop();
}

// A program that copies each secret of its command line into locals, the
// fields and array elements of an object, two log4j messages (recent log
// lines; the error is also a log-event hit) and an exception's message:
// none of them reaches the collector in clear, in any field of any message
// or any text of a hit's string pool, and where they were the hits carry
// the mask.
TEST(AgentSecrets, CommandLineSecretsAreMaskedWhereverAHitRecordsThem) {
  OSTREL_NEEDS_LOGGING_JARS();
  AgentInstallation install;
  const std::string signals = install.dir.path();
  const std::string mask = "********";
  // The hits the fixture waits for: its log-event hit and its exception's.
  std::mutex seenLock;
  std::set<int> seen;
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [&](const TestCollector::RecordedRequest& request) {
    if (request.path != kHits) return;
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    std::lock_guard<std::mutex> guard(seenLock);
    seen.insert(hit.event_type());
    if (seen.count(Key::ET_DIRI) != 0 && seen.count(Key::ET_EXCEPTION) != 0) std::ofstream(signals + "/hits");
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);
  const std::vector<std::string> secrets = {"TOKEN-SECRET-0", "APP-SECRET-1", "PROP-SECRET-2",
                                            "JDBC-SECRET-3"};
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=TOKEN-SECRET-0,application.name=secrets-app,env.id=env-s,"
                              "deployment.name=1.0,disable.boot.time=true,log.limit=-1,stats.interval=1";
  ChildResult run =
      runJava(JvmArgs("fixtures.CommandLineSecrets")
                  .verifyAll()
                  .checkJni()
                  .agent(install.loader(), options)
                  .option("-Ddb.password=PROP-SECRET-2")
                  .option("-Djdbc.url=jdbc:postgresql://shop:JDBC-SECRET-3@db.example:5432/shop")
                  .classpath(std::string(OSTREL_LOGGING_CLASSES) + ":" + OSTREL_LOGGING_CLASSPATH)
                  .args({install.logsDir(), signals, "--db-password=APP-SECRET-1"}),
              install.environment(), std::chrono::seconds(240));
  collector.stop();
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE(runTrace(run, install.agentLog()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "caught java.lang.IllegalStateException"));
  EXPECT_TRUE(hasLine(run.out, "hits seen"));
  EXPECT_EQ(collector.undecodableCount(), 0u);

  // Nowhere in clear: every message's bytes (the registration's own token
  // field aside), every text of every hit's string pool.
  HitV5::PHitV5 logged;
  HitV5::PHitV5 thrown;
  for (const auto& request : collector.requests()) {
    SCOPED_TRACE(request.path);
    std::string body = request.body;
    if (request.path == kRegistration) {
      Agent::PRegisterAgent registration = request.bodyAs<Agent::PRegisterAgent>();
      registration.clear_token();
      body = registration.SerializeAsString();
    }
    for (const std::string& secret : secrets) EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
    if (request.path != kHits) continue;
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    const HitSnapshot snapshot(hit);
    for (size_t i = 0; i < snapshot.strings(); ++i) {
      for (const std::string& secret : secrets)
        EXPECT_THAT(snapshot.stringAt(i), Not(HasSubstr(secret))) << secret;
    }
    if (hit.event_type() == Key::ET_DIRI) logged = hit;
    if (hit.public_metadata().hit_header().exception_header().exception_name() ==
        "java/lang/IllegalStateException")
      thrown = hit;
  }

  // Where the secrets were, the mask: the header messages and the recent log
  // line, and in both hits' strings main's argument, the URL, the agent's
  // option line and the secrets alone (locals, fields, array elements).
  ASSERT_TRUE(logged.has_public_metadata()) << "the log-event hit";
  ASSERT_TRUE(thrown.has_public_metadata()) << "the exception hit";
  EXPECT_EQ(logged.public_metadata().hit_header().diri_header().diri_error_message(),
            "login refused for --db-password=" + mask + " and " + mask);
  EXPECT_EQ(thrown.public_metadata().hit_header().exception_header().exception_detail_message(),
            "refused: " + mask + " code " + mask);
  std::vector<std::string> recent;
  for (const auto& entry : thrown.private_attachments().zozezuz_snapshot().entries())
    recent.push_back(entry.message());
  EXPECT_THAT(recent, ::testing::Contains("connecting to jdbc:postgresql://shop:" + mask +
                                          "@db.example:5432/shop with " + mask + " as " + mask));
  for (const HitV5::PHitV5* hit : {&logged, &thrown}) {
    SCOPED_TRACE(hit == &logged ? "log-event hit" : "exception hit");
    const HitSnapshot snapshot(*hit);
    const auto mainLocals = snapshot.localsOf(*hit, "main");
    EXPECT_EQ(mainLocals.count("args"), 1u);
    EXPECT_EQ(mainLocals.count("account"), 1u);
    std::set<std::string> strings;
    for (size_t i = 0; i < snapshot.strings(); ++i) strings.insert(snapshot.stringAt(i));
    for (const std::string& text :
         {"--db-password=" + mask, mask, "jdbc:postgresql://shop:" + mask + "@db.example:5432/shop"})
      EXPECT_EQ(strings.count(text), 1u) << text;
    bool optionLine = false;
    for (const std::string& text : strings)
      optionLine = optionLine || (text.rfind("-agentpath:", 0) == 0 &&
                                  text.find(",token=" + mask + ",") != std::string::npos);
    EXPECT_TRUE(optionLine) << "main's copy of the agent's argument";
  }
}

// What the hit mask takes for a credential, by the name a value comes under,
// and what it leaves readable: one JVM with a table of values of every kind
// (-D properties of the command line and of JAVA_TOOL_OPTIONS, the agent's
// option string, the program's arguments in both of their forms), which
// the program copies into locals, log lines, a logger's name and an
// exception's message. A credential is nowhere in clear and masked where
// it was; a user name, the JVM's user properties, a key store's type or a
// setting reads as the program wrote it. The registration's command line
// and the JVM facts show every credential, and the values the display rule
// hides, as [REDACTED].
TEST(AgentSecrets, OnlyCredentialsAreMaskedThroughoutHits) {
  OSTREL_NEEDS_LOGGING_JARS();
  AgentInstallation install;
  const std::string signals = install.dir.path();
  const std::string appData = install.dir.path() + "/appdata";
  const std::string mask = "********";

  // How a row's words reach the JVM.
  enum class Given { JvmOption, ToolOption, AgentOption, ProgramArguments };
  struct Row {
    Given given;
    std::vector<std::string> words;
    // The property whose value the program copies; "" when it copies the
    // words themselves (program arguments) or the agent's token item.
    std::string property;
    // A credential, never in clear; "" for a value that stays readable.
    std::string secret;
    // How the registration's command line shows the words; "" when they
    // are not on it.
    std::string shown;
  };
  // The program names its log-event hit's logger after the first value.
  const std::vector<Row> rows = {
      {Given::JvmOption, {"-Ddb.username=shop"}, "db.username", "", "-Ddb.username=[REDACTED]"},
      {Given::ProgramArguments, {"--username", "jane"}, "", "", "--username [REDACTED]"},
      {Given::JvmOption,
       {"-Duser.timezone=Europe/Berlin"},
       "user.timezone",
       "",
       "-Duser.timezone=[REDACTED]"},
      {Given::JvmOption,
       {"-Djavax.net.ssl.keyStoreType=PKCS12"},
       "javax.net.ssl.keyStoreType",
       "",
       "-Djavax.net.ssl.keyStoreType=[REDACTED]"},
      {Given::ProgramArguments,
       {"zone-Europe/Berlin-store-PKCS12"},
       "",
       "",
       "zone-Europe/Berlin-store-PKCS12"},
      {Given::JvmOption, {"-Duser.home=" + appData}, "user.home", "", "-Duser.home=[REDACTED]"},
      {Given::JvmOption, {"-Dmonkey.mode=fast"}, "monkey.mode", "", "-Dmonkey.mode=[REDACTED]"},
      {Given::JvmOption, {"-Dkeycloak.realm=north"}, "keycloak.realm", "", "-Dkeycloak.realm=[REDACTED]"},
      {Given::JvmOption,
       {"-Dsvc.secret=jtosec-3131"},
       "svc.secret",
       "jtosec-3131",
       "-Dsvc.secret=[REDACTED]"},
      {Given::ToolOption, {"-Dmail.secret=jtosec-4646"}, "mail.secret", "jtosec-4646", ""},
      {Given::ProgramArguments, {"--token", "tokarg-8642"}, "", "tokarg-8642", "--token [REDACTED]"},
      {Given::ProgramArguments, {"--password", "pwdarg-5150"}, "", "pwdarg-5150", "--password [REDACTED]"},
      {Given::ProgramArguments, {"--db-password=dbparg-2727"}, "", "dbparg-2727", "--db-password=[REDACTED]"},
      {Given::JvmOption,
       {"-Ddb.password=dbprop-6161"},
       "db.password",
       "dbprop-6161",
       "-Ddb.password=[REDACTED]"},
      {Given::JvmOption,
       {"-Djdbc.url=jdbc:postgresql://shop:jdbcpw-7373@db.example:5432/orders"},
       "jdbc.url",
       "jdbcpw-7373",
       "-Djdbc.url=jdbc:postgresql://shop:[REDACTED]@db.example:5432/orders"},
      {Given::AgentOption, {"token=agtok-9090"}, "", "agtok-9090", ",token=[REDACTED],"},
  };

  std::string agentOptions;
  std::string names;
  std::string toolOptions;
  std::vector<std::string> jvmOptions;
  std::vector<std::string> arguments = {install.logsDir(), signals};
  std::vector<std::string> programWords;
  // Each value the program copies, with the secret it must not show.
  std::vector<std::pair<std::string, std::string>> copied;
  for (const Row& row : rows) {
    if (!row.property.empty()) {
      names += (names.empty() ? "" : ",") + row.property;
      const std::string& word = row.words.front();
      copied.emplace_back(word.substr(word.find('=') + 1), row.secret);
    }
    switch (row.given) {
      case Given::JvmOption:
        jvmOptions.push_back(row.words.front());
        break;
      case Given::ToolOption:
        toolOptions += (toolOptions.empty() ? "" : " ") + row.words.front();
        break;
      case Given::AgentOption:
        agentOptions += row.words.front() + ",";
        copied.emplace_back(row.words.front(), row.secret);
        break;
      case Given::ProgramArguments:
        for (const std::string& word : row.words) {
          programWords.push_back(word);
          copied.emplace_back(word, row.secret);
        }
        break;
    }
  }
  arguments.push_back(names);
  arguments.insert(arguments.end(), programWords.begin(), programWords.end());

  // The hits the fixture waits for: its log-event hit and its exception's.
  std::mutex seenLock;
  std::set<int> seen;
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [&](const TestCollector::RecordedRequest& request) {
    if (request.path != kHits) return;
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    std::lock_guard<std::mutex> guard(seenLock);
    seen.insert(hit.event_type());
    if (seen.count(Key::ET_DIRI) != 0 && seen.count(Key::ET_EXCEPTION) != 0) std::ofstream(signals + "/hits");
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);
  JvmArgs jvm("fixtures.CommandLineWords");
  jvm.checkJni()
      .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + agentOptions +
                                   "application.name=words-app,env.id=env-w,deployment.name=1.0,"
                                   "disable.boot.time=true,log.limit=-1,stats.interval=1")
      .options(jvmOptions)
      .classpath(std::string(OSTREL_LOGGING_CLASSES) + ":" + OSTREL_LOGGING_CLASSPATH)
      .args(arguments);
  std::map<std::string, std::string> environment = install.environment();
  environment["JAVA_TOOL_OPTIONS"] = toolOptions;
  ChildResult run = runJava(jvm, environment, std::chrono::seconds(240));
  collector.stop();
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE(runTrace(run, install.agentLog()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "hits seen"));
  EXPECT_EQ(collector.undecodableCount(), 0u);

  // Nowhere in clear: every message's bytes (the registration's own token
  // field aside), every text of every hit's string pool.
  std::vector<std::string> secrets;
  for (const Row& row : rows) {
    if (!row.secret.empty()) secrets.push_back(row.secret);
  }
  std::string commandLine;
  HitV5::PHitV5 logged;
  HitV5::PHitV5 thrown;
  std::set<std::string> strings;
  std::string facts;
  for (const auto& request : collector.requests()) {
    SCOPED_TRACE(request.path);
    std::string body = request.body;
    if (request.path == kRegistration) {
      Agent::PRegisterAgent registration = request.bodyAs<Agent::PRegisterAgent>();
      EXPECT_EQ(registration.token(), "agtok-9090");
      registration.clear_token();
      commandLine = registration.command_line();
      body = registration.SerializeAsString();
    }
    for (const std::string& secret : secrets) EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
    if (request.path != kHits) continue;
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    facts += hit.DebugString();
    const HitSnapshot snapshot(hit);
    for (size_t i = 0; i < snapshot.strings(); ++i) {
      const std::string text = snapshot.stringAt(i);
      for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
      strings.insert(text);
    }
    if (hit.event_type() == Key::ET_DIRI) logged = hit;
    if (hit.public_metadata().hit_header().exception_header().exception_name() ==
        "java/lang/IllegalStateException")
      thrown = hit;
  }
  ASSERT_TRUE(logged.has_public_metadata()) << "the log-event hit";
  ASSERT_TRUE(thrown.has_public_metadata()) << "the exception hit";

  // Every value where the program put it: as written, or with its secret
  // masked.
  const std::string message =
      thrown.public_metadata().hit_header().exception_header().exception_detail_message();
  std::vector<std::string> recent;
  for (const auto& entry : thrown.private_attachments().zozezuz_snapshot().entries())
    recent.push_back(entry.message());
  for (const auto& [value, secret] : copied) {
    // The name before a program argument's value holds no secret.
    std::string expected = value;
    const std::string::size_type at = secret.empty() ? std::string::npos : expected.find(secret);
    if (at != std::string::npos) expected.replace(at, secret.size(), mask);
    SCOPED_TRACE(expected);
    EXPECT_EQ(strings.count("plain text " + expected), 1u);
    EXPECT_EQ(strings.count("/" + expected), 1u);
    EXPECT_THAT(recent, ::testing::Contains("order for " + expected));
    EXPECT_THAT(message, HasSubstr("cannot open " + expected + "/conf/app.yml"));
  }
  EXPECT_EQ(copied.front().first, "shop");
  std::set<std::string> loggedStrings;
  const HitSnapshot loggedSnapshot(logged);
  for (size_t i = 0; i < loggedSnapshot.strings(); ++i) loggedStrings.insert(loggedSnapshot.stringAt(i));
  EXPECT_EQ(loggedStrings.count("shop.log4j.OrderDesk"), 1u);

  // The registration's command line and the hits' JVM facts: every row as
  // the display shows it; in the facts the JAVA_TOOL_OPTIONS variable, the
  // program's command line (sun.java.command) and its arguments.
  for (const Row& row : rows) {
    if (!row.shown.empty()) EXPECT_THAT(commandLine, HasSubstr(row.shown));
  }
  for (const char* shown : {"-Dmail.secret=[REDACTED]", "--token [REDACTED] --password [REDACTED]",
                            "--username [REDACTED]", "--db-password=[REDACTED]"})
    EXPECT_THAT(facts, HasSubstr(shown));
}

}  // namespace agent_secrets_test
