# Everything that repeats the message file's ids and texts is written from it
# (messages/orvosrvc_messages.mc), so a code and its text live in one place.
#   cmake -DMC=<file.mc> -DMODE=header -DOUT=<header> -P message_table.cmake
#       the rows for C++ (the tests read them)
#   cmake -DMC=<file.mc> -DMODE=readme -DREADME=<README.md> -P message_table.cmake
#       the README's table of service-specific codes, between its markers
#   cmake -DMC=<file.mc> -DMODE=check -DREADME=<README.md> -P message_table.cmake
#       fails when that table is not what MODE=readme would write
# Ids below 100 are the service-specific codes of a run; the rest are reports.
cmake_policy(VERSION 3.25)

set(kBegin "<!-- service-specific codes: written from messages/orvosrvc_messages.mc by cmake --build build/<flavour> --target readme_codes -->")
set(kEnd "<!-- end of service-specific codes -->")
set(kFirstReportId 100)

if(NOT MC OR NOT MODE)
  message(FATAL_ERROR "message_table.cmake: MC and MODE must be given")
endif()

# Reads the message file into the lists ids, symbols and texts (one text a
# message, its lines joined by a space).
function(read_messages)
  file(STRINGS "${MC}" lines ENCODING UTF-8)
  set(ids "")
  set(symbols "")
  set(texts "")
  set(id "")
  set(symbol "")
  set(in_text OFF)
  set(text "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(in_text)
      if(line STREQUAL ".")
        set(in_text OFF)
        if(id STREQUAL "" OR symbol STREQUAL "")
          message(FATAL_ERROR "message_table.cmake: a text without MessageId or SymbolicName in ${MC}")
        endif()
        list(APPEND ids "${id}")
        list(APPEND symbols "${symbol}")
        # A list element may not hold ';'.
        string(REPLACE ";" "<semicolon>" text "${text}")
        list(APPEND texts "${text}")
        set(id "")
        set(symbol "")
        set(text "")
      elseif(text STREQUAL "")
        set(text "${line}")
      else()
        set(text "${text} ${line}")
      endif()
    elseif(line MATCHES "^MessageId=([0-9]+)")
      set(id "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^SymbolicName=([A-Za-z0-9_]+)")
      set(symbol "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^Language=")
      set(in_text ON)
    endif()
  endforeach()
  if(in_text)
    message(FATAL_ERROR "message_table.cmake: the last text of ${MC} has no closing '.'")
  endif()
  set(ids "${ids}" PARENT_SCOPE)
  set(symbols "${symbols}" PARENT_SCOPE)
  set(texts "${texts}" PARENT_SCOPE)
endfunction()

# The README's table, markers included, in out.
function(readme_table out)
  set(table "${kBegin}\n| Code | Failure |\n|---|---|\n")
  list(LENGTH ids count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET ids ${i} id)
    list(GET texts ${i} text)
    if(id LESS kFirstReportId)
      string(REPLACE "<semicolon>" ";" text "${text}")
      string(REPLACE "|" "\\|" text "${text}")
      string(APPEND table "| ${id} | ${text} |\n")
    endif()
  endforeach()
  string(APPEND table "${kEnd}")
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

# The README with its table as it stands and as it should be.
function(readme_texts current wanted)
  file(READ "${README}" text)
  string(FIND "${text}" "${kBegin}" begin)
  string(FIND "${text}" "${kEnd}" end)
  if(begin LESS 0 OR end LESS begin)
    message(FATAL_ERROR "message_table.cmake: ${README} has no markers of the table of service-specific codes")
  endif()
  string(LENGTH "${kEnd}" end_length)
  math(EXPR after "${end} + ${end_length}")
  string(SUBSTRING "${text}" 0 ${begin} head)
  string(SUBSTRING "${text}" ${after} -1 tail)
  readme_table(table)
  set(${current} "${text}" PARENT_SCOPE)
  set(${wanted} "${head}${table}${tail}" PARENT_SCOPE)
endfunction()

read_messages()
list(LENGTH ids count)
if(count EQUAL 0)
  message(FATAL_ERROR "message_table.cmake: no message in ${MC}")
endif()

if(MODE STREQUAL "header")
  set(rows "")
  set(last_code 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET ids ${i} id)
    list(GET symbols ${i} symbol)
    list(GET texts ${i} text)
    string(REPLACE "<semicolon>" ";" text "${text}")
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(APPEND rows "    {${id}, \"${symbol}\", \"${text}\"},\n")
    if(id LESS kFirstReportId AND id GREATER last_code)
      set(last_code ${id})
    endif()
  endforeach()
  set(header "// Written from orvosrvc_messages.mc by cmake/message_table.cmake: edit the message file.
#pragma once

namespace orvomessages {

struct MessageRow {
  unsigned long id;
  const char* symbol;
  const char* text;  // one line, as FormatMessage gives it without its line end
};

// Every message of the table, in the file's order.
inline constexpr MessageRow kMessageRows[] = {
${rows}};

// Ids below this are the service-specific codes of a run.
inline constexpr unsigned long kFirstReportId = ${kFirstReportId};
// The highest service-specific code.
inline constexpr unsigned long kLastServiceSpecificCode = ${last_code};

}  // namespace orvomessages
")
  # Rewritten only when it changed, so that its users are not rebuilt for nothing.
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL header)
    file(WRITE "${OUT}" "${header}")
  endif()
elseif(MODE STREQUAL "readme")
  readme_texts(current wanted)
  if(NOT current STREQUAL wanted)
    file(WRITE "${README}" "${wanted}")
    message(STATUS "${README}: table of service-specific codes written")
  endif()
elseif(MODE STREQUAL "check")
  readme_texts(current wanted)
  if(NOT current STREQUAL wanted)
    message(FATAL_ERROR "${README}: its table of service-specific codes is not the message file's; "
                        "write it with: cmake --build build/<flavour> --target readme_codes")
  endif()
else()
  message(FATAL_ERROR "message_table.cmake: MODE is header, readme or check")
endif()
