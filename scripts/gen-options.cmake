# Writes docs/options.md from the configuration key table
# (config/AgentConfigKeys.inc): every key with its default, its marks and its
# meaning, in the table's order and sections. A CMake script, so that the
# page needs nothing the build does not already have.
#
#   cmake [-DSOURCE_DIR=<checkout>] [-DOUT=<file>] -P scripts/gen-options.cmake
#
# SOURCE_DIR defaults to this script's checkout, OUT to docs/options.md in it.
# Stops with an error naming the entry when the table breaks the form its
# header describes, so that no key reaches the page without a meaning.
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
if(NOT OUT)
  set(OUT "${SOURCE_DIR}/docs/options.md")
endif()
set(_table "${SOURCE_DIR}/config/AgentConfigKeys.inc")
file(READ "${_table}" _text)

# CMake lists split at ";" and hold "[" "]" as brackets: stand-ins keep the
# texts whole until the page is written.
string(ASCII 1 _semi)
string(ASCII 2 _open)
string(ASCII 3 _close)
string(REPLACE ";" "${_semi}" _text "${_text}")
string(REPLACE "[" "${_open}" _text "${_text}")
string(REPLACE "]" "${_close}" _text "${_text}")
string(REPLACE "\n" ";" _lines "${_text}")

function(gen_options_fail what)
  message(FATAL_ERROR "gen-options: ${_table}: ${what}")
endfunction()

# The arguments of one macro call, string literals joined as C joins them,
# into the list variable named by out.
function(gen_options_arguments call out)
  string(REGEX REPLACE "^OSTREL_CONFIG_[A-Z]+\\(" "" rest "${call}")
  string(REGEX REPLACE "\\)[ \t]*$" "" rest "${rest}")
  set(args "")
  set(current "")
  set(started FALSE)
  while(NOT rest STREQUAL "")
    if(rest MATCHES "^[ \t]+")
      string(LENGTH "${CMAKE_MATCH_0}" n)
    elseif(rest MATCHES "^\"([^\"]*)\"")
      string(APPEND current "${CMAKE_MATCH_1}")
      set(started TRUE)
      string(LENGTH "${CMAKE_MATCH_0}" n)
    elseif(rest MATCHES "^[A-Z0-9_]+")
      string(APPEND current "${CMAKE_MATCH_0}")
      set(started TRUE)
      string(LENGTH "${CMAKE_MATCH_0}" n)
    elseif(rest MATCHES "^,")
      list(APPEND args "${current}")
      set(current "")
      set(started FALSE)
      set(n 1)
    else()
      gen_options_fail("cannot read the arguments of: ${call}")
    endif()
    string(SUBSTRING "${rest}" ${n} -1 rest)
  endwhile()
  if(started)
    list(APPEND args "${current}")
  endif()
  set(${out} "${args}" PARENT_SCOPE)
endfunction()

# One table cell: "|" would end the cell, a line break the row.
function(gen_options_cell text out)
  string(REPLACE "|" "\\|" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_sections "")
set(_section_count 0)
set(_key_count 0)
set(_name_rows "")
set(_required "")
set(_paragraph "")
set(_call "")
set(_page_body "")

foreach(_line IN LISTS _lines)
  if(NOT _call STREQUAL "")
    string(APPEND _call " ${_line}")
  elseif(_line MATCHES "^//(.*)$")
    string(STRIP "${CMAKE_MATCH_1}" _comment)
    list(APPEND _paragraph "${_comment}")
    continue()
  elseif(_line MATCHES "^[ \t]*$")
    set(_paragraph "")
    continue()
  elseif(_line MATCHES "^OSTREL_CONFIG_")
    set(_call "${_line}")
  else()
    gen_options_fail("a line outside comments and entries: ${_line}")
  endif()

  # The call ends with the line where its parentheses, outside the literals,
  # balance.
  string(REGEX REPLACE "\"[^\"]*\"" "" _bare "${_call}")
  string(REGEX REPLACE "[^(]" "" _opens "${_bare}")
  string(REGEX REPLACE "[^)]" "" _closes "${_bare}")
  string(LENGTH "${_opens}" _open_count)
  string(LENGTH "${_closes}" _close_count)
  if(NOT _open_count EQUAL _close_count)
    continue()
  endif()
  if(_call MATCHES "\\\\")
    gen_options_fail("a backslash in: ${_call}")
  endif()

  # A comment paragraph right above an entry opens a section.
  if(NOT _paragraph STREQUAL "")
    list(GET _paragraph 0 _title)
    list(REMOVE_AT _paragraph 0)
    list(JOIN _paragraph " " _intro)
    string(APPEND _page_body "\n## ${_title}\n\n")
    if(NOT _intro STREQUAL "")
      string(APPEND _page_body "${_intro}\n\n")
    endif()
    if(NOT _call MATCHES "^OSTREL_CONFIG_KEY")
      gen_options_fail("a section must begin with a key: ${_call}")
    endif()
    string(APPEND _page_body "| key | default | meaning |\n|---|---|---|\n")
    set(_paragraph "")
  endif()

  gen_options_arguments("${_call}" _args)
  list(LENGTH _args _arg_count)
  if(_call MATCHES "^OSTREL_CONFIG_KEY")
    if(NOT _arg_count EQUAL 5)
      gen_options_fail("a key needs constant, key, default, marks and meaning: ${_call}")
    endif()
    list(GET _args 1 _key)
    list(GET _args 2 _default)
    list(GET _args 3 _marks)
    list(GET _args 4 _meaning)
    if(_meaning STREQUAL "")
      gen_options_fail("no meaning for ${_key}")
    endif()
    if(_default STREQUAL "")
      set(_default "—")
    endif()
    string(REPLACE " " ";" _mark_list "${_marks}")
    set(_shown_marks "")
    foreach(_mark IN LISTS _mark_list)
      if(_mark STREQUAL "required")
        list(APPEND _shown_marks "**required**")
        list(APPEND _required "`${_key}`")
      elseif(_mark STREQUAL "secret")
        list(APPEND _shown_marks "*secret*")
      elseif(_mark STREQUAL "switch")
        list(APPEND _shown_marks "*switch*")
      elseif(_mark STREQUAL "number")
        list(APPEND _shown_marks "*number*")
      elseif(_mark STREQUAL "boolean")
        list(APPEND _shown_marks "*boolean*")
      elseif(NOT _mark STREQUAL "")
        gen_options_fail("unknown mark \"${_mark}\" for ${_key}")
      endif()
    endforeach()
    set(_key_cell "`${_key}`")
    if(NOT _shown_marks STREQUAL "")
      list(JOIN _shown_marks ", " _joined)
      string(APPEND _key_cell " (${_joined})")
    endif()
    gen_options_cell("${_default}" _default)
    gen_options_cell("${_meaning}" _meaning)
    string(APPEND _page_body "| ${_key_cell} | ${_default} | ${_meaning} |\n")
    math(EXPR _key_count "${_key_count} + 1")
  else()
    if(NOT _arg_count EQUAL 3)
      gen_options_fail("a name needs constant, text and meaning: ${_call}")
    endif()
    list(GET _args 1 _name)
    list(GET _args 2 _meaning)
    if(_meaning STREQUAL "")
      gen_options_fail("no meaning for ${_name}")
    endif()
    gen_options_cell("${_meaning}" _meaning)
    # Names are not options: they gather in a table of their own at the end.
    string(APPEND _name_rows "| `${_name}` | ${_meaning} |\n")
  endif()
  set(_call "")
endforeach()
if(NOT _call STREQUAL "")
  gen_options_fail("an entry without its end: ${_call}")
endif()

list(JOIN _required ", " _required_text)
set(_page "# Agent options

<!-- Written by scripts/gen-options from config/AgentConfigKeys.inc: change the table there, then run the script. -->

The ${_key_count} keys the agent knows, in the order of its key table, with the value each one takes when it is
not given and what it does. Marked **required**, the keys the agent does not start without: ${_required_text};
the meaning of each says what, if anything, stands in for it.

Every key is `kavrin.quenta.` followed by the name shown. The agent reads the keys from four places; where
two give the same key, the one higher in this list wins:

1. the option string after `-agentpath:<folder>/libQuenta.so=`: comma-separated `key=value` items, with or
   without the prefix. Nothing is quoted or escaped, so a value cannot hold a comma;
2. JVM system properties with the full key: `-Dkavrin.quenta.env.id=prod`;
3. environment variables: `VO_<NAME>` with the name upper-cased and `_` for `.` (`VO_ENV_ID=prod`), and
   `VO_ARGS`, comma-separated items with their full keys;
4. the `settings.yaml` files in the `conf/` folders of the user, shared and backend environments (see
   `user.env`), for keys the three sources above did not give. A file lists its keys, with or without the
   prefix, under `legacy:`, each item a `key: value` map or a bare key; `strategy: override` stops the
   environments after it.

A key marked *switch* acts by its presence alone: `no.diri`, `no.diri=true` and `no.diri=false` all turn it
on, and a value that reads as false (`false`, `0`, `no`, `off`) gets a warning saying so. A key marked *boolean* takes `true` or `1` (any case), or no value, as true and any other value as false;
a value that is none of `true`, `false`, `1` and `0` gets a warning. A key marked *number* takes a whole
number; any other value is ignored with a warning, and the default applies. The agent warns, on its user
lines (see `silent`; warnings reach standard error even while silent), about an option string's unknown key,
a key given more than once (the last counts), a key that needs a value given without one, a value it cannot
take as written, an empty `application.name` or `user.env`, and a missing `collector.url`.

Some keys are accepted but have no effect in this build; their meaning says so.

## Secrets

A key marked *secret* holds a secret. The agent judges every value of its configuration and of the JVM's
command line and option variables (`JAVA_TOOL_OPTIONS` and the others) by the name it comes under: `-D`
properties, items of the `-agentpath` option string and of `VO_ARGS`, program arguments `--name=value`, and
the two-word form `--name value`, where the argument after a bare `--name` is its value unless it begins
with `-`. Two rules tell which values are secrets:

- **Shown as `[REDACTED]`** wherever the agent shows its inputs (the agent log, the registration's command
  line, the JVM facts of hits): the value of every name that holds user, pass, pwd, cred, key, token or
  secret, in any case. `-Ddb.username=shop`, `-Duser.home=/srv/app`, `-Dsvc.secret=s` and `--password s`
  are shown as `-Ddb.username=[REDACTED]`, `-Duser.home=[REDACTED]`, `-Dsvc.secret=[REDACTED]` and
  `--password [REDACTED]`.
- **Masked as `********` wherever a hit records them** (strings of locals, fields and array elements, log
  messages, recent log lines, exception messages), when 4 characters or longer and other than `true` and
  `false`: the value of every name that marks a credential. The name is cut into words at every character
  other than a letter or a digit and between a lower-case and an upper-case letter (`keyStorePassword`:
  key, store, password), and its last word, which says what the value is, decides: it is pass, pwd, cred,
  creds or secretkey; or it is or ends with password, passwd, passphrase, secret, token, credential,
  credentials, apikey or privatekey (`db.password`, `DB_PASS`, `svc.secret`, `authToken`, `clientsecret`,
  `--token <value>`, the agent's `token`); or it is key and an earlier word is api, private or secret
  (`x-api-key`, `privateKey`, `aws.secret.access.key`). A user name, the JVM's `user.*` properties, a key
  store's path, type or alias, and names such as `monkey.mode`, `keycloak.realm`, `token.limit`,
  `password.file` or `max.tokens` are shown as `[REDACTED]` but stay readable in hits: their values are
  names, folders, settings and limits, and masking one would mask that word in every text of every hit.

The password of any `scheme://user:password@host` URL is both hidden and masked, whatever the name.
${_page_body}
## Other names in the key table

Texts of the key table that are not options of their own.

| name | meaning |
|---|---|
${_name_rows}")
string(REPLACE "${_semi}" ";" _page "${_page}")
string(REPLACE "${_open}" "[" _page "${_page}")
string(REPLACE "${_close}" "]" _page "${_page}")
file(WRITE "${OUT}" "${_page}")
