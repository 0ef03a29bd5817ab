# JUCE from the system, with small fixes of our own to framework faults that reach users.
#
# The installed modules are copied into the build folder and every cmake/juce-patches/*.patch
# is applied to the copy (patch -p1 from the modules folder, in name order). A copy of JUCE's
# CMake package config that names the copy is then what find_package loads, so every JUCE
# target of the project (plug-in, test hosts, fuzzers) compiles the patched sources. The copy is
# made again whenever a patch or the installed JUCE changes.

find_file(SV_SYSTEM_JUCE_CONFIG JUCEConfig.cmake
          PATH_SUFFIXES cmake/JUCE-7.0.5 lib/cmake/JUCE-7.0.5 lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/JUCE-7.0.5
          PATHS /usr /usr/local REQUIRED NO_CACHE)
get_filename_component(SV_SYSTEM_JUCE_CMAKE_DIR ${SV_SYSTEM_JUCE_CONFIG} DIRECTORY)
file(STRINGS ${SV_SYSTEM_JUCE_CONFIG} SV_JUCE_MODULES_LINE REGEX "set\\(JUCE_MODULES_DIR \"")
string(REGEX REPLACE ".*set\\(JUCE_MODULES_DIR \"([^\"]+)\".*" "\\1" SV_SYSTEM_JUCE_MODULES "${SV_JUCE_MODULES_LINE}")
if(NOT IS_DIRECTORY "${SV_SYSTEM_JUCE_MODULES}")
    message(FATAL_ERROR "JUCE's modules were not found (read \"${SV_SYSTEM_JUCE_MODULES}\" from ${SV_SYSTEM_JUCE_CONFIG})")
endif()

set(SV_JUCE_COPY ${CMAKE_BINARY_DIR}/juce)
file(GLOB SV_JUCE_PATCHES ${PROJECT_SOURCE_DIR}/cmake/juce-patches/*.patch)
list(SORT SV_JUCE_PATCHES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SV_JUCE_PATCHES} ${SV_SYSTEM_JUCE_CONFIG})

# The stamp names the installed JUCE and the contents of every patch.
set(SV_JUCE_STAMP_TEXT "${SV_SYSTEM_JUCE_CONFIG}\n")
file(TIMESTAMP ${SV_SYSTEM_JUCE_CONFIG} SV_JUCE_CONFIG_TIME)
string(APPEND SV_JUCE_STAMP_TEXT "${SV_JUCE_CONFIG_TIME}\n")
foreach(patch IN LISTS SV_JUCE_PATCHES)
    file(SHA256 ${patch} hash)
    string(APPEND SV_JUCE_STAMP_TEXT "${patch} ${hash}\n")
endforeach()
set(SV_JUCE_STAMP ${SV_JUCE_COPY}/stamp.txt)
set(SV_JUCE_OLD_STAMP "")
if(EXISTS ${SV_JUCE_STAMP})
    file(READ ${SV_JUCE_STAMP} SV_JUCE_OLD_STAMP)
endif()

if(NOT SV_JUCE_OLD_STAMP STREQUAL SV_JUCE_STAMP_TEXT)
    message(STATUS "Copying JUCE's modules and applying ${PROJECT_SOURCE_DIR}/cmake/juce-patches")
    file(REMOVE_RECURSE ${SV_JUCE_COPY})
    file(COPY ${SV_SYSTEM_JUCE_MODULES}/ DESTINATION ${SV_JUCE_COPY}/modules)
    find_program(SV_PATCH patch REQUIRED)
    foreach(patch IN LISTS SV_JUCE_PATCHES)
        execute_process(COMMAND ${SV_PATCH} -p1 --batch --forward --quiet -i ${patch}
                        WORKING_DIRECTORY ${SV_JUCE_COPY}/modules
                        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            file(REMOVE_RECURSE ${SV_JUCE_COPY})
            message(FATAL_ERROR "The JUCE patch ${patch} does not apply:\n${output}")
        endif()
    endforeach()
    file(WRITE ${SV_JUCE_STAMP} "${SV_JUCE_STAMP_TEXT}")
endif()

# JUCE's package config and CMake functions, copied at every configure (a file is written only
# when its text changes), naming the copy instead of the installed modules. Two changes to the
# functions:
# - Their LV2 check warned at every configure that the plug-in's URI is no http address. LV2
#   takes any URI, and ours is a URN that hosts keep in their sessions: URNs pass.
# - The LV2 bundle's Turtle files are written by a helper that makes an instance of the plug-in,
#   which, like any first instance, adds the default library folders that exist, scans them and
#   saves its settings. The helper runs with a home folder of its own in the build folder, so
#   building never touches the user's.
function(sv_write_if_changed file text)
    if(EXISTS ${file})
        file(READ ${file} old)
        if(old STREQUAL text)
            return()
        endif()
    endif()
    file(WRITE ${file} "${text}")
endfunction()
file(GLOB config_files ${SV_SYSTEM_JUCE_CMAKE_DIR}/*)
list(REMOVE_ITEM config_files ${SV_SYSTEM_JUCE_CONFIG} ${SV_SYSTEM_JUCE_CMAKE_DIR}/JUCEUtils.cmake)
file(COPY ${config_files} DESTINATION ${SV_JUCE_COPY}/cmake)
file(READ ${SV_SYSTEM_JUCE_CONFIG} config)
string(REPLACE "${SV_SYSTEM_JUCE_MODULES}" "${SV_JUCE_COPY}/modules" config "${config}")
string(REGEX REPLACE "include\\(\"[^\"]*/JUCEUtils\\.cmake\"\\)"
                     "include(\"${SV_JUCE_COPY}/cmake/JUCEUtils.cmake\")" config "${config}")
sv_write_if_changed(${SV_JUCE_COPY}/cmake/JUCEConfig.cmake "${config}")
file(READ ${SV_SYSTEM_JUCE_CMAKE_DIR}/JUCEUtils.cmake utils)
string(REPLACE [[JUCE_LV2URI MATCHES "https?://.*"]] [[JUCE_LV2URI MATCHES "^(https?://|urn:)"]] utils "${utils}")
string(REPLACE [[COMMAND juce_lv2_helper "$<TARGET_FILE:${target_name}>"]]
               [[COMMAND ${CMAKE_COMMAND} -E env "HOME=${CMAKE_CURRENT_BINARY_DIR}/lv2-helper-home"
                     "XDG_CONFIG_HOME=${CMAKE_CURRENT_BINARY_DIR}/lv2-helper-home/.config"
                     "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/lv2-helper-home/.cache"
                     $<TARGET_FILE:juce_lv2_helper> "$<TARGET_FILE:${target_name}>"]]
               utils "${utils}")
sv_write_if_changed(${SV_JUCE_COPY}/cmake/JUCEUtils.cmake "${utils}")

set(JUCE_DIR ${SV_JUCE_COPY}/cmake CACHE PATH "JUCE's package config: the patched copy" FORCE)
find_package(JUCE 7.0.5 CONFIG REQUIRED)
