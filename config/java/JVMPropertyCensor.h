#pragma once

#include <string>
#include <vector>

// Tells which JVM property, option and configuration key names hold secrets,
// by their words, and reads the values of such names out of values, option
// lists, arguments and command lines. Two rules, both kept here:
//
//  - the display rule (shouldCensorJVMProperty) says which values the agent
//    shows as REDACTED wherever it shows its inputs: the agent log, the
//    start-up report, the registration's command line, the JVM facts of
//    hits. It is broad: a user name or a key store's path is shown hidden
//    too.
//  - the credential rule (namesCredential) says which values are masked as
//    literal text throughout what a hit records (hits/redaction/
//    SecretValues). It is narrow: a value masked there disappears from every
//    string of every hit, so a user name such as "shop", a folder or a
//    setting such as "fast" must not be taken for one.
//
// A password written inside a URL ("scheme://user:<password>@host") is hidden
// and collected whatever the name it comes under. Named values come as
// "-Dname=value", "--name=value", "name=value" items of an option list, and
// as the two-word "--name value" of an argument list or command line: there
// the argument after a bare "--name" is its value unless it begins with "-"
// (another option).
class JVMPropertyCensor {
 public:
  // The text shown in place of a hidden value.
  static const char* const REDACTED;

  // The display rule: true when the name contains, ignoring ASCII case,
  // "user", "pass", "pwd", "cred", "key", "token" or "secret": db.Password,
  // api_key, user.home and svc.secret all do.
  static bool shouldCensorJVMProperty(const std::string& name);
  // The credential rule. The name is cut into lower-cased words at every
  // character other than an ASCII letter or digit and where a lower-case
  // letter is followed by an upper-case one ("keyStorePassword": key, store,
  // password). True when its last word, which tells what the value is,
  //  - is pass, pwd, cred, creds or secretkey, or is or ends with password,
  //    passwd, passphrase, secret, token, credential, credentials, apikey or
  //    privatekey (db.password, DB_PASS, authToken, clientsecret), or
  //  - is key and an earlier word is api, private or secret (x-api-key,
  //    privateKey, aws.secret.access.key).
  // Not: user.home, db.username, keyStoreType, key.alias, monkey.mode,
  // token.limit, password.file, max.tokens, bypass.
  static bool namesCredential(const std::string& name);

  // The value to show for name: REDACTED when the name names a secret;
  // the items of an option list one by one for VO_ARGS (the variable or its
  // configuration key); otherwise the value read as a command line, since
  // variables such as JAVA_TOOL_OPTIONS and properties such as
  // sun.java.command hold one.
  static std::string displayValue(const std::string& name, const std::string& value);
  // A comma-separated list of key and value items (as in VO_ARGS and the
  // agent's option string) with the value of every item whose key names a
  // secret shown as REDACTED, and URL passwords hidden in the others; all
  // else stays as written.
  static std::string displayOptionList(const std::string& items);
  // One command-line argument: the value of "-Dname=value" and of
  // "--name=value" when the name names a secret, the option list of an
  // agent ("-agentpath:<library>=<options>", "-agentlib:<name>=<options>")
  // item by item, and URL passwords, hidden.
  static std::string displayArgument(const std::string& argument);
  // Arguments one by one as displayArgument shows them, and the argument
  // after a bare "--name" whose name names a secret shown as REDACTED
  // unless it begins with "-".
  static std::vector<std::string> displayArguments(const std::vector<std::string>& arguments);
  // A command line of blank-separated arguments, shown as displayArguments
  // shows them.
  static std::string displayCommandLine(const std::string& commandLine);
  // The text with the password of every "scheme://user:password@" replaced
  // by REDACTED.
  static std::string hideUrlPasswords(const std::string& text);

  // The credentials in a named value and in an argument list: the texts
  // that displayValue and displayArguments would show as REDACTED were
  // they judged by the credential rule, appended to `out` as they are met
  // (empty ones too), with the decoded form of a URL password that holds
  // percent escapes beside it. A hit must not carry them in clear.
  static void credentialsInValue(const std::string& name, const std::string& value,
                                 std::vector<std::string>& out);
  static void credentialsInArguments(const std::vector<std::string>& arguments,
                                     std::vector<std::string>& out);
};
