# Fails unless the dynamic symbol table of the JNI library holds exactly the names exported on
# purpose. Run as: cmake -DLIBRARY=<path> -DNM=<nm> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
set(expected
  JNI_OnLoad JNI_OnUnload jstringToString getFrames
  CreateBounds CreateCMTD CreateLong CreateTRAK CreateMOOV CreateTRAF CreateMOOF
  trackClassInfo frameClassInfo longClassInfo treeMapClassInfo arrayListClassInfo boundsClassInfo
  cmtdClassInfo trakClassInfo trafClassInfo moofClassInfo moovClassInfo infoClassInfo trackFormatClassInfo)
foreach(method MP4ParserInit MP4ParserFree FeedFile FeedPull FeedDataBegin FeedDataChunk FeedDataEnd FeedCompleteData
               GetJNIBuffer GetInfo GetTrackIds GetTrack GetFrames GetFrame activateInternalLogging version
               SetInputRules GetIncompleteTailSize CopyFrameColumns CopySampleDescriptionIndexes FeedDataUpdate GetLastUpdate
               GetHeldFragments GetFragment GetFragmentInfo GetFrameRange GetFragmentFrames ReleaseDataBefore
               DropFragmentsBefore GetTrackFormat GetJNIBufferAt)
  list(APPEND expected Java_com_vexo_mediaformats_mp4_Parser_${method})
endforeach()
list(APPEND expected Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription
                     Java_com_vexo_mediaformats_mp4_Utils_getGenericJavaErrorCode
                     Java_com_vexo_mediaformats_mp4_Utils_setLogSink
                     Java_com_vexo_mediaformats_mp4_Diagnosis_diagnose
                     Java_com_vexo_mediaformats_mp4_NativeLibrary_setThreadsNative
                     Java_com_vexo_mediaformats_mp4_NativeLibrary_threadsNative
                     Java_com_vexo_mediaformats_mp4_NativeLibrary_defaultThreadsNative)
foreach(method setCap cap kept freeAll)
  list(APPEND expected Java_com_vexo_mediaformats_mp4_KeptMemory_${method})
endforeach()
# What the linker adds on its own, when it does.
set(toolchain _init _fini _edata _end __bss_start)

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found)
set(unexpected)
foreach(line ${lines})
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name STREQUAL "")
    continue()
  endif()
  list(APPEND found ${name})
  if(NOT name IN_LIST expected AND NOT name IN_LIST toolchain)
    list(APPEND unexpected ${name})
  endif()
endforeach()
set(missing)
foreach(name ${expected})
  if(NOT name IN_LIST found)
    list(APPEND missing ${name})
  endif()
endforeach()
if(unexpected OR missing)
  message(FATAL_ERROR "unexpected exports: ${unexpected}\nmissing exports: ${missing}")
endif()
list(LENGTH found count)
message(STATUS "${count} exported symbols, as expected")
