# The version is written once, in VERSION: the newest entry of the history
# (packaging/changelog, from which the ZIPs' histories are made) must be of
# it, and so must the distribution's (debian/changelog, where the source has
# it), whose first revision also carries the history's time, so that a
# Debian build of the release dates its files as the release does.
#   cmake -DSOURCE=DIR -P changelog_version.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/changelog_time.cmake)
file(STRINGS ${SOURCE}/VERSION version LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${version}")
set(failures "")

file(STRINGS ${SOURCE}/packaging/changelog first LIMIT_COUNT 1)
if(NOT first MATCHES "^ratelok \\(${version_pattern}\\) ")
    string(APPEND failures "packaging/changelog's newest entry is not of version ${version}: ${first}\n")
endif()
ratelok_changelog_time(${SOURCE}/packaging/changelog release_time)
if(NOT release_time)
    string(APPEND failures "packaging/changelog's newest entry has no date\n")
endif()

if(EXISTS ${SOURCE}/debian/changelog)
    file(STRINGS ${SOURCE}/debian/changelog first LIMIT_COUNT 1)
    if(NOT first MATCHES "^ratelok \\(${version_pattern}-([0-9]+)\\) ")
        string(APPEND failures "debian/changelog's newest entry is not of version ${version}-N: ${first}\n")
    elseif(CMAKE_MATCH_1 EQUAL 1)
        ratelok_changelog_time(${SOURCE}/debian/changelog debian_time)
        if(NOT debian_time STREQUAL release_time)
            string(APPEND failures "debian/changelog's ${version}-1 is dated ${debian_time}, "
                                   "packaging/changelog's ${version} ${release_time}\n")
        endif()
    endif()
endif()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every changelog is of version ${version}")
