#pragma once

#include <curl/curl.h>

#include <string>

// The libcurl functions the transport calls, resolved from the shared library
// when the first message goes out rather than linked into the agent. Mapping
// libcurl with its TLS, compression, IDN and LDAP libraries costs about 67 ms
// of the agent's load time on the JVM's main thread; deferred, it runs on the
// sender thread, beside the application.
struct CurlLibrary {
  // The soname of Debian's libcurl4 (OpenSSL flavour), the library the
  // agent is built against.
  static constexpr const char* kDefaultName = "libcurl.so.4";

  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_global_cleanup) globalCleanup = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_mime_init) mimeInit = nullptr;
  decltype(&::curl_mime_addpart) mimeAddpart = nullptr;
  decltype(&::curl_mime_name) mimeName = nullptr;
  decltype(&::curl_mime_filedata) mimeFiledata = nullptr;
  decltype(&::curl_mime_data) mimeData = nullptr;
  decltype(&::curl_mime_headers) mimeHeaders = nullptr;
  decltype(&::curl_mime_free) mimeFree = nullptr;

  // The library `name` (a soname or a path, searched as dlopen does) with
  // every function above resolved; null, with the reason in `error`, when
  // the library or one of its functions cannot be found. A library once
  // opened is never closed: its TLS back end keeps process-wide state
  // (thread keys, exit handlers) that must outlive every handle. Opening the
  // same name again returns the same table. Thread-safe.
  static const CurlLibrary* open(const std::string& name, std::string& error);
};
