# Installs RATELOK<node> and RATELOK<node>.1.gz for every node name in
# ratelok_link_names but ratelok_link_digit, as links to that node's program
# and man page, in the two folders of ratelok_link_folders (bin, man1).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
list(GET ratelok_link_folders 0 bin)
list(GET ratelok_link_folders 1 man)
foreach(node IN LISTS ratelok_link_names)
    if(NOT node STREQUAL ratelok_link_digit)
        file(CREATE_LINK RATELOK${ratelok_link_digit} "${root}/${bin}/RATELOK${node}" SYMBOLIC)
        file(CREATE_LINK RATELOK${ratelok_link_digit}.1.gz "${root}/${man}/RATELOK${node}.1.gz" SYMBOLIC)
    endif()
endforeach()
message(STATUS "Installing: ${root}/${bin}/RATELOK0 to RATELOKFF and RATELOKa to RATELOKz, links to RATELOK${ratelok_link_digit}")
