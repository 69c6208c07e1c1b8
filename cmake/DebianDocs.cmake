# Debian's copyright file and changelog, generated at configure time from LICENSE and
# NEWS.md: the licence is read from LICENSE, the years and the history from NEWS.md,
# whose entries are "## <version> (<yyyy-mm-dd>)" followed by text and "- " items.
# The same entries give the AppStream releases (TAGPROBE_APPSTREAM_RELEASES). Names and
# addresses come from TagprobeMetadata.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/TagprobeMetadata.cmake)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text LIMIT 400)
if(NOT license_text MATCHES "Apache License[ \n]+Version 2\\.0")
    message(FATAL_ERROR "LICENSE is not the Apache License 2.0; update cmake/DebianDocs.cmake")
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md news_lines)
set(changelog "")
set(entry "")
set(years)
set(first_version "")
macro(tagprobe_close_entry)
    if(entry_version)
        string(APPEND changelog "tagprobe (${entry_version}) unstable; urgency=medium\n\n"
            "${entry}\n -- ${TAGPROBE_MAINTAINER}  ${entry_date}\n\n")
    endif()
endmacro()
set(entry_version "")
set(item "")
set(TAGPROBE_APPSTREAM_RELEASES "")
foreach(line IN LISTS news_lines)
    if(line MATCHES "^## ([0-9][^ ]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
        if(item)
            string(APPEND entry "  * ${item}\n")
            set(item "")
        endif()
        tagprobe_close_entry()
        set(entry_version ${CMAKE_MATCH_1})
        if(NOT first_version)
            set(first_version ${entry_version})
        endif()
        list(APPEND years ${CMAKE_MATCH_2})
        string(APPEND TAGPROBE_APPSTREAM_RELEASES "    <release version=\"${CMAKE_MATCH_1}\" "
            "date=\"${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}\"/>\n")
        execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4} 12:00"
            OUTPUT_VARIABLE entry_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        set(entry "")
    elseif(entry_version)
        string(REGEX REPLACE "`" "" text "${line}")
        if(text MATCHES "^- (.*)$")
            if(item)
                string(APPEND entry "  * ${item}\n")
            endif()
            set(item "${CMAKE_MATCH_1}")
        elseif(text MATCHES "^  +(.*)$" AND item)
            string(APPEND item "\n    ${CMAKE_MATCH_1}")
        elseif(text MATCHES "^[^ #]")
            if(item)
                string(APPEND entry "  * ${item}\n")
                set(item "")
            endif()
            string(APPEND entry "  * ${text}\n")
        endif()
    endif()
endforeach()
if(item)
    string(APPEND entry "  * ${item}\n")
endif()
tagprobe_close_entry()
if(NOT first_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "NEWS.md's latest entry is ${first_version}, the project is ${PROJECT_VERSION}")
endif()

list(SORT years)
list(GET years 0 first_year)
list(GET years -1 last_year)
set(copyright_years ${first_year})
if(NOT first_year STREQUAL last_year)
    set(copyright_years "${first_year}-${last_year}")
endif()

set(TAGPROBE_DEBIAN_DOC_DIR ${PROJECT_BINARY_DIR}/debian-doc)
set(TAGPROBE_DEBIAN_COPYRIGHT ${TAGPROBE_DEBIAN_DOC_DIR}/copyright)
set(TAGPROBE_DEBIAN_CHANGELOG ${TAGPROBE_DEBIAN_DOC_DIR}/changelog.gz)
file(CONFIGURE OUTPUT ${TAGPROBE_DEBIAN_COPYRIGHT} CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tagprobe
Upstream-Contact: ${TAGPROBE_MAINTAINER}

Files: *
Copyright: ${copyright_years} ${TAGPROBE_COPYRIGHT_HOLDER}
License: Apache-2.0

Files: data/tagprobe.metainfo.xml.in
Copyright: ${copyright_years} ${TAGPROBE_COPYRIGHT_HOLDER}
License: CC0-1.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the \"License\");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
 http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an \"AS IS\" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in \"/usr/share/common-licenses/Apache-2.0\".

License: CC0-1.0
 To the extent possible under law, the authors have waived all copyright and
 related or neighboring rights to the AppStream metadata of Tagprobe.
 .
 On Debian systems, the complete text of the CC0 1.0 Universal licence can be
 found in \"/usr/share/common-licenses/CC0-1.0\".
")
file(CONFIGURE OUTPUT ${TAGPROBE_DEBIAN_DOC_DIR}/changelog CONTENT "${changelog}")
# Compressed without name or time stamp, so the package is the same from one build to the next.
execute_process(COMMAND gzip -9nf ${TAGPROBE_DEBIAN_DOC_DIR}/changelog COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md)
