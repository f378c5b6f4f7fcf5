# Packs the sample runtime payload into a gzip-compressed tar archive, byte for byte the same on
# every run and machine: names sorted, one fixed modification time, owner and group 0, fixed
# permission bits, no extended attributes, and no name or time stamp in the gzip header.
#
#   cmake -DSOURCE_DIR=<payload/sample> -DOUTPUT=<.../payload.tar.gz> [-DSTAGE_DIR=<scratch>] -P pack.cmake
#
# The tree is first laid out in a scratch folder, because the archive differs from the source tree
# in one place: the web service's `next` entry lives under node_modules/, which the repository does
# not keep, so it is stored as apps/web/next-start.js and moved into place here. The archive is
# written next to OUTPUT and renamed onto it, so a reader never sees a half-written file.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file> [-DSTAGE_DIR=<dir>] -P pack.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "Sample payload folder not found: ${SOURCE_DIR}")
endif()
if(NOT STAGE_DIR)
  set(STAGE_DIR "${OUTPUT}.stage")
endif()
get_filename_component(STAGE_DIR "${STAGE_DIR}" ABSOLUTE)

# 2026-01-01T00:00:00Z for every entry.
set(FIXED_MTIME 1767225600)
# Files that are run as programs; everything else is plain data.
set(EXECUTABLES
  node
  venv/bin/python
  workspace/apps/web/node_modules/next/dist/bin/next)
set(NEXT_SOURCE workspace/apps/web/next-start.js)
set(NEXT_TARGET workspace/apps/web/node_modules/next/dist/bin/next)

find_program(TAR_PROGRAM NAMES tar gtar REQUIRED)
find_program(GZIP_PROGRAM NAMES gzip REQUIRED)
execute_process(COMMAND "${TAR_PROGRAM}" --version OUTPUT_VARIABLE tar_version RESULT_VARIABLE tar_rc)
if(NOT tar_rc EQUAL 0 OR NOT tar_version MATCHES "GNU tar")
  message(FATAL_ERROR "Packing the sample payload needs GNU tar (for --sort and --owner); found ${TAR_PROGRAM}")
endif()

file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}")
file(COPY "${SOURCE_DIR}/" DESTINATION "${STAGE_DIR}"
  NO_SOURCE_PERMISSIONS
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.pyc" EXCLUDE
  PATTERN ".DS_Store" EXCLUDE)

if(NOT EXISTS "${STAGE_DIR}/${NEXT_SOURCE}")
  message(FATAL_ERROR "Sample payload lacks ${NEXT_SOURCE}")
endif()
get_filename_component(next_dir "${STAGE_DIR}/${NEXT_TARGET}" DIRECTORY)
file(MAKE_DIRECTORY "${next_dir}")
file(RENAME "${STAGE_DIR}/${NEXT_SOURCE}" "${STAGE_DIR}/${NEXT_TARGET}")
# file(MAKE_DIRECTORY) follows the umask; give the new folders the same bits as the copied ones.
foreach(dir node_modules node_modules/next node_modules/next/dist node_modules/next/dist/bin)
  file(CHMOD "${STAGE_DIR}/workspace/apps/web/${dir}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# The sample library database is made here rather than kept in the repository as a binary file.
find_program(PYTHON3_PROGRAM NAMES python3 REQUIRED)
execute_process(
  COMMAND "${PYTHON3_PROGRAM}" "${CMAKE_CURRENT_LIST_DIR}/make_sample_library.py"
          "${STAGE_DIR}/workspace/apps/analysis-service/sample-library.sqlite3"
  RESULT_VARIABLE library_rc
  ERROR_VARIABLE library_errors)
if(NOT library_rc EQUAL 0)
  message(FATAL_ERROR "Making the sample library database failed: ${library_errors}")
endif()
file(CHMOD "${STAGE_DIR}/workspace/apps/analysis-service/sample-library.sqlite3"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

foreach(program ${EXECUTABLES})
  if(NOT EXISTS "${STAGE_DIR}/${program}")
    message(FATAL_ERROR "Sample payload lacks ${program}")
  endif()
  file(CHMOD "${STAGE_DIR}/${program}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# Top-level names without a "./" prefix, so entries read "node", "venv/bin/python", ...
file(GLOB top_level RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*" "${STAGE_DIR}/.*")
list(SORT top_level)

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
set(partial "${OUTPUT}.partial")
execute_process(
  COMMAND "${TAR_PROGRAM}" --create --file=- --format=gnu --sort=name "--mtime=@${FIXED_MTIME}"
          --owner=0 --group=0 --numeric-owner --mode=go-w --no-acls --no-selinux --no-xattrs
          -C "${STAGE_DIR}" -- ${top_level}
  COMMAND "${GZIP_PROGRAM}" -9 -n
  OUTPUT_FILE "${partial}"
  RESULTS_VARIABLE results
  ERROR_VARIABLE errors)
foreach(result ${results})
  if(NOT result EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "Packing the sample payload failed (${results}): ${errors}")
  endif()
endforeach()
file(RENAME "${partial}" "${OUTPUT}")
file(REMOVE_RECURSE "${STAGE_DIR}")
