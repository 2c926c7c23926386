# Runs mp4index on the fixtures and checks exit status, output and error text.
# cmake -DMP4INDEX=<binary> -DDATA=<tests/data> -DEXPECTED=<testdata> -DVERSION=<x.y.z> -P mp4index_test.cmake
# run_mp4index([STDIN file] args...): standard input is the file when given, else empty.
function(run_mp4index)
  set(input /dev/null)
  if(ARGV0 STREQUAL "STDIN")
    set(input ${ARGV1})
    list(REMOVE_AT ARGN 0 1)
  endif()
  execute_process(COMMAND ${MP4INDEX} ${ARGN} INPUT_FILE ${input} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(fail case message)
  message(SEND_ERROR "${case}: ${message}")
endfunction()

# Compares a stream's text with the expected text, or with a regex written as "REGEX <pattern>".
function(expect_text case stream actual want)
  if(want MATCHES "^REGEX ")
    string(REGEX REPLACE "^REGEX " "" pattern "${want}")
    if(NOT actual MATCHES "${pattern}")
      fail(${case} "${stream} does not match ${pattern}:\n${actual}")
    endif()
  elseif(NOT actual STREQUAL want)
    fail(${case} "${stream} differs:\n${actual}\nexpected:\n${want}")
  endif()
endfunction()

# case name, expected exit status, expected stdout, expected stderr, arguments.
function(expect case want_rc want_out want_err)
  run_mp4index(${ARGN})
  if(NOT rc EQUAL want_rc)
    fail(${case} "exit status ${rc}, expected ${want_rc}; stderr: ${err}")
  endif()
  expect_text(${case} stdout "${out}" "${want_out}")
  expect_text(${case} stderr "${err}" "${want_err}")
endfunction()

file(READ ${EXPECTED}/av_90000_48000.tracks.tsv tracks)
set(av ${DATA}/av_90000_48000.mp4)
set(progressive ${DATA}/refused_progressive.mp4)
set(no_base ${DATA}/refused_no_default_base_moof.mp4)
set(progressive_why ": progressive MP4 under strict rules: the moov box at offset 32 declares no mvex: a progressive file, which the rules in use refuse")

expect(tracks 0 "${tracks}" "" ${av})
expect(tracks_chunked 0 "${tracks}" "" --chunk 1 ${av})
expect(json 0 "REGEX ^{\n  \"info\": {.*\"framesCount\": 50,.*\"framesCount\": 95,.*\"maxFrameSize\": 3226\n}\n$" "" --json ${av})
# The edit list whole: an empty edit (a delay of 0.2 s) before the B-frame edit.
expect(json_edits 0 "REGEX \"editMediaTime\": 1024,\n        \"presentationDelay\": 3072,\n        \"movieTimescale\": 1000,\n        \"edits\": \\[\n          {\n            \"segmentDuration\": 200,\n            \"mediaTime\": -1,\n            \"mediaRate\": 1\\.000000\n          },\n          {\n            \"segmentDuration\": 500,\n            \"mediaTime\": 1024,"
       "" --json ${DATA}/timeline/several_edits.mp4)
# Each entry's codec string, shape and timescale in the listing; the format under each track in JSON.
set(codecs ${DATA}/codecs)
expect(tracks_hevc 0 "REGEX \n1\tvideo\thvc1\\.1\\.6\\.L30\\.90\t96x64\t10240\t10\t" "" ${codecs}/hevc_hvc1.mp4)
expect(tracks_opus 0 "REGEX \n1\taudio\topus\t48000Hz/1ch\t48000\t" "" ${codecs}/opus.mp4)
expect(tracks_text 0 "REGEX \n2\ttext\ttx3g\t-\t1000000\t3\t" "" ${codecs}/tx3g.mp4)
expect(tracks_strict_hevc 1 "" "mp4index: ${codecs}/hevc_hvc1.mp4: 0x80020008 Missing mandatory atom\n"
       --rules strict ${codecs}/hevc_hvc1.mp4)
expect(json_format 0 "REGEX \"codec\": \"avc1\",.*\"format\": {\n        \"sampleEntry\": \"avc1\",\n        \"codecString\": \"avc1\\.64000a\",\n        \"handlerType\": \"vide\",\n        \"timescale\": 10240,.*\"protectionScheme\": \"cenc\",\n        \"editMediaTime\": -1,\n        \"presentationDelay\": 0,\n        \"movieTimescale\": 1000,\n        \"edits\": \\[\\]\n      },.*\"sampleEntry\": \"mp4a\",\n        \"codecString\": \"mp4a\\.40\\.2\",.*\"sampleRate\": 48000,\n        \"channelCount\": 1,"
       "" --json ${codecs}/cenc.mp4)
expect(tree 0 "REGEX ^<<>>.*\n  moov.*\n        mdhd.*\n      trun.*\n  mfra" "" --tree --chunk 4096 ${av})
expect(progressive 1 "" "mp4index: ${progressive}: 0x80020005 Need more data${progressive_why}\n" --rules strict
       ${progressive})
expect(no_default_base_moof 1 "" "mp4index: ${no_base}: 0x80020007 Incorrect atom structure\n" --chunk 100
       --rules strict ${no_base})
# iso rules, the default, index what strict rules refuse, and say what they left out of a cut input.
expect(no_default_base_moof_iso 0 "REGEX \"rules\": \"iso\",\n  \"incompleteTailSize\": 0,\n  \"maxFrameSize\""
       "" --json --chunk 100 ${no_base})
# Every sample entry with its own codec bytes, each frame's entry, and the HDR10 boxes of the entry.
expect(json_entries 0 "REGEX \"sampleEntries\": \\[\n        {\n          \"index\": 1,.*\"width\": 96,.*\"index\": 2,\n          \"sampleEntry\": \"avc1\",.*\"width\": 64,\n          \"height\": 48,.*\"sampleDescriptionIndex\": 1,\n.*\"sampleDescriptionIndex\": 2,\n"
       "" --json ${codecs}/two_entries.mp4)
expect(json_hdr 0 "REGEX \"colour\": {\n          \"colourType\": \"nclx\",\n          \"primaries\": 9,.*\"whitePoint\": {\n            \"x\": 15635,.*\"maxLuminance\": 10000000,.*\"maxContentLightLevel\": 1000,\n          \"maxPicAverageLightLevel\": 400\n"
       "" --json ${codecs}/hdr10.mp4)
expect(json_strict 0 "REGEX \"rules\": \"strict\",\n  \"incompleteTailSize\": 0,\n" "" --json --rules strict ${av})
# The first 20000 bytes of a 28446-byte file: the cut splits the mdat of the fragment whose moof starts
# at 11708, so that fragment is left out with the 8292 bytes from there.
execute_process(COMMAND head -c 20000 ${DATA}/iso/empty_moov.mp4 OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/cut.mp4)
expect(cut_iso 0 "REGEX \"incompleteTailSize\": 8292,\n" "" --json ${CMAKE_CURRENT_BINARY_DIR}/cut.mp4)
expect(cut_strict 1 "" "mp4index: ${CMAKE_CURRENT_BINARY_DIR}/cut.mp4: 0x80020005 Need more data: cut short: the input ends at byte 20000, inside the 'mdat' box at offset 12020, which declares 9855 bytes (1875 missing)\n"
       --rules strict ${CMAKE_CURRENT_BINARY_DIR}/cut.mp4)

# Every failing input says, after the code and its text, what is wrong with it: the same reason and
# detail as the Java exception. One line per failing file.
set(bad ${CMAKE_CURRENT_BINARY_DIR}/bad)
file(MAKE_DIRECTORY ${bad})
file(WRITE ${bad}/empty.mp4 "")
execute_process(COMMAND printf "\\211PNG\\r\\n\\032\\n\\000\\000\\000\\rIHDR" OUTPUT_FILE ${bad}/image.png)
execute_process(COMMAND head -c 4096 /dev/urandom OUTPUT_FILE ${bad}/random.bin)
execute_process(COMMAND head -c 30000 ${av} OUTPUT_FILE ${bad}/cut_in_mdat.mp4)
execute_process(COMMAND head -c 1300 ${av} OUTPUT_FILE ${bad}/cut_in_moof.mp4)
execute_process(COMMAND head -c 1000 ${av} OUTPUT_FILE ${bad}/cut_in_moov.mp4)
execute_process(COMMAND head -c 1224 ${av} OUTPUT_FILE ${bad}/cut_in_header.mp4)
execute_process(COMMAND tail -c +1220 ${av} OUTPUT_FILE ${bad}/no_moov.mp4)
set(need "0x80020005 Need more data")
# name|file|rules|what follows the code's text
set(diagnoses
    "empty|${bad}/empty.mp4|iso|empty file: the input holds no bytes"
    "png|${bad}/image.png|iso|not an MP4 file: the input \\(16 bytes\\) starts with 89 50 4e 47 0d 0a 1a 0a, which is no MP4 box"
    "mp3|${DATA}/java/tone.mp3|strict|not an MP4 file: the input \\(1483 bytes\\) starts with 49 44 33 03 00 00 00 00, which is no MP4 box"
    "random|${bad}/random.bin|iso|not an MP4 file: the input \\(4096 bytes\\) starts with [0-9a-f ]+, which is no MP4 box"
    "cut_in_mdat|${bad}/cut_in_mdat.mp4|strict|cut short: the input ends at byte 30000, inside the 'mdat' box at offset 22152, which declares 10253 bytes \\(2405 missing\\)"
    "cut_in_moof|${bad}/cut_in_moof.mp4|strict|cut short: the input ends at byte 1300, inside the 'moof' box at offset 1219, which declares 340 bytes \\(259 missing\\)"
    "cut_in_moov|${bad}/cut_in_moov.mp4|iso|cut short: the input ends at byte 1000, inside the 'moov' box at offset 28, which declares 1191 bytes \\(219 missing\\)"
    "cut_in_header|${bad}/cut_in_header.mp4|strict|cut short: the input ends at byte 1224, inside the header of the box at offset 1219"
    "no_moov|${bad}/no_moov.mp4|iso|no movie header: fragments \\(moof\\) but no moov box declaring their tracks"
    "progressive|${progressive}|strict|progressive MP4 under strict rules: the moov box at offset 32 declares no mvex: a progressive file, which the rules in use refuse")
foreach(row ${diagnoses})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 input)
  list(GET fields 2 rules)
  list(GET fields 3 why)
  string(REPLACE "+" "\\+" input_pattern "${input}")
  set(line "^mp4index: ${input_pattern}: ${need}: ${why}\n$")
  expect(diagnosis_${name} 1 "" "REGEX ${line}" --rules ${rules} ${input})
  expect(diagnosis_${name}_stdin 1 "" "REGEX ^mp4index: -: ${need}: ${why}\n$" STDIN ${input} --rules ${rules} -)
  expect(diagnosis_${name}_chunks 1 "" "REGEX ${line}" --chunk 7 --rules ${rules} ${input})
  expect(diagnosis_${name}_tree 1 "" "REGEX ${line}" --tree --rules ${rules} ${input})
endforeach()
# Several failing files: one line each.
expect(diagnosis_several 1 "==> ${bad}/empty.mp4 <==\n==> ${DATA}/java/tone.mp3 <==\n"
       "REGEX ^mp4index: [^\n]*empty.mp4: ${need}: empty file[^\n]*\nmp4index: [^\n]*tone.mp3: ${need}: not an MP4 file[^\n]*\n$"
       ${bad}/empty.mp4 ${DATA}/java/tone.mp3)

expect(missing_file 1 "" "mp4index: ${DATA}/missing.mp4: 0x80020002 Opening the data source failed\n"
       ${DATA}/missing.mp4)
expect(help 0 "REGEX ^Usage: mp4index" "" --help)
expect(version 0 "REGEX ^mp4index v?${VERSION}\n[^\n]+ build v?${VERSION} " "" --version)
expect(stdin 0 "${tracks}" "" STDIN ${av} -)
expect(stdin_empty 1 "" "mp4index: -: 0x80020005 Need more data: empty file: the input holds no bytes\n" -)
expect(stdin_chunked 0 "${tracks}" "" STDIN ${av} --chunk 1000 -)
expect(stdin_tree 0 "REGEX ^<<>>.*\n  moov.*\n        mdhd.*\n      trun.*\n  mfra" "" STDIN ${av} --tree -)

# Several files: each output after a line naming the file; a failing one does not stop the others.
expect(several_files 1 "==> ${av} <==\n${tracks}==> ${DATA}/missing.mp4 <==\n==> - <==\n${tracks}"
       "mp4index: ${DATA}/missing.mp4: 0x80020002 Opening the data source failed\n"
       STDIN ${av} ${av} ${DATA}/missing.mp4 -)

expect(several_json 0 "REGEX ^{\n  \"info\": .*\n  \"file\": \"${av}\",\n.*\n}\n{\n  \"info\": .*\n  \"file\": \"-\",\n.*\n}\n$"
       "" STDIN ${av} --json ${av} -)

# --track keeps one track's lines and refuses an ID the file lacks.
string(REGEX MATCH "^[^\n]*\n" header "${tracks}")
string(REGEX MATCH "\n2\t[^\n]*\n" track2 "${tracks}")
string(SUBSTRING "${track2}" 1 -1 track2)
expect(track 0 "${header}${track2}" "" --track 2 ${av})
expect(track_missing 1 "" "mp4index: ${av}: no track of ID 9\n" --track 9 ${av})
expect(track_json 0 "REGEX \n  \"file\": \"${av}\",\n  \"tracks\": \\[\n    {\n      \"id\": 2,.*\"maxFrameSize\": 3226\n}\n$" "" --json --track 2 ${av})

# Usage errors: what was wrong, in one line, then the usage.
foreach(entry
    "two_outputs|--json and --frames: choose one output|--frames;--json;${av}"
    "bad_chunk|--chunk needs a size of at least 1 byte, not '0'|--chunk;0;${av}"
    "bad_rules|--rules needs iso or strict, not 'loose'|--rules;loose;${av}"
    "rules_value|--rules needs a value|${av};--rules"
    "chunk_value|--chunk needs a value|${av};--chunk"
    "bad_track|--track needs a track ID from 0 to 4294967295, not 'x'|--track;x;${av}"
    "track_too_big|--track needs a track ID from 0 to 4294967295, not '4294967296'|--track;4294967296;${av}"
    "track_tree|--track does not apply to --tree|--tree;--track;1;${av}"
    "idle_without_follow|--idle applies only to --follow|--frames;--idle;1;${av}"
    "idle_value|--idle needs a value|--follow;${av};--idle"
    "bad_idle|--idle needs a number of seconds, not '-1'|--follow;--idle;-1;${av}"
    "unknown_option|unknown option '--fames'|--fames;${av}"
    "no_file|no input file (give - for standard input)|--json")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 case)
  list(GET parts 1 message)
  list(SUBLIST parts 2 -1 arguments)
  string(REPLACE "(" "\\(" pattern "${message}")
  string(REPLACE ")" "\\)" pattern "${pattern}")
  expect(${case} 2 "" "REGEX ^mp4index: ${pattern}\nUsage: mp4index " ${arguments})
endforeach()

# The frame table has one line per frame of the reference plus its header, whatever the feed.
file(STRINGS ${DATA}/av_90000_48000.frames.tsv reference)
list(LENGTH reference lines)
run_mp4index(--frames ${av})
set(by_path "${out}")
string(REGEX MATCHALL "\n" breaks "${by_path}")
list(LENGTH breaks frame_lines)
if(NOT frame_lines EQUAL lines)
  fail(frames "${frame_lines} lines, expected ${lines}")
endif()
if(NOT by_path MATCHES "^track\toffset\tsize\tdts\tcts\tduration\tflags\tpts\tkey\tdts_s\tpts_s\tduration_s\n1\t1567\t2818\t0\t0\t5520\t0x02000000\t0\t1\t0\\.000000\t0\\.000000\t0\\.061333\n2\t")
  fail(frames "unexpected start:\n${by_path}")
endif()
run_mp4index(--frames --chunk 777 ${av})
if(NOT out STREQUAL by_path)
  fail(frames_chunked "the chunked feed gives another frame table")
endif()

# With B-frames: every frame's offset, dts, pts and key flag as ffprobe saw them, and times in seconds.
function(frame_keys out_var text offset_col dts_col pts_col key_col)
  string(REPLACE "\n" ";" rows "${text}")
  list(REMOVE_AT rows 0)
  set(keys)
  foreach(row ${rows})
    string(REPLACE "\t" ";" f "${row}")
    list(GET f ${offset_col} offset)
    list(GET f ${dts_col} dts)
    list(GET f ${pts_col} pts)
    if(pts_col EQUAL 5)  # the reference stores pts - dts
      math(EXPR pts "${dts} + ${pts}")
    endif()
    list(GET f ${key_col} key)
    list(APPEND keys "${offset}:${dts}:${pts}:${key}")
  endforeach()
  list(SORT keys)
  set(${out_var} "${keys}" PARENT_SCOPE)
endfunction()
file(READ ${DATA}/video_bframes.frames.tsv reference_text)
string(STRIP "${reference_text}" reference_text)
frame_keys(want "${reference_text}" 2 4 5 7)
run_mp4index(--frames ${DATA}/video_bframes.mp4)
string(STRIP "${out}" frames_text)
frame_keys(got "${frames_text}" 1 3 7 8)
if(NOT got STREQUAL want)
  fail(frames_bframes "offset:dts:pts:key differ from the reference:\n${got}\nexpected:\n${want}")
endif()
if(NOT frames_text MATCHES "\n1\t[0-9]+\t[0-9]+\t512\t1536\t512\t0x[0-9a-f]+\t2048\t0\t0\\.033333\t0\\.133333\t0\\.033333\n")
  fail(frames_seconds "no frame at dts 512, pts 2048 of 15360 Hz in seconds:\n${frames_text}")
endif()

run_mp4index(--json ${DATA}/video_bframes.mp4)
if(NOT out MATCHES "\"dts\": 512,\n *\"cts\": 1536,\n[^}]*\"pts\": 2048,\n *\"key\": false\n" OR
   NOT out MATCHES "\"dts\": 0,\n *\"cts\": 512,\n[^}]*\"pts\": 512,\n *\"key\": true\n")
  fail(json_frames "no pts and key beside the frames' fields:\n${out}")
endif()

# --json and --tree give each timing field's value beside its range.
run_mp4index(--json ${av})
if(NOT out MATCHES "\"timescale\": {\n *\"offset\": 272,\n *\"size\": 4,\n *\"value\": 90000\n")
  fail(json_values "no value beside the video mdhd timescale:\n${out}")
endif()
string(REGEX MATCHALL "\"tfdt_baseMediaDecodeTime\": {[^}]*\"value\": [0-9]+" json_tfdts "${out}")
string(REGEX REPLACE "[^;]*\"value\": ([0-9]+)" "\\1" json_tfdts "${json_tfdts}")
string(REGEX MATCHALL "\"mfhd_sequence_number\": {[^}]*\"value\": [0-9]+" json_sequence "${out}")
string(REGEX REPLACE "[^;]*\"value\": ([0-9]+)" "\\1" json_sequence "${json_sequence}")
if(NOT json_sequence STREQUAL "1;2;3;4;5")
  fail(json_sequence "sequence numbers ${json_sequence}")
endif()
run_mp4index(--tree ${av})
string(REGEX MATCHALL "tfdt\\[ +[0-9]+ - [0-9]+ +\\) base_media_decode_time\\[[0-9]+, \\+8\\)=[0-9]+" tree_tfdts "${out}")
string(REGEX REPLACE "[^;]*=([0-9]+)" "\\1" tree_tfdts "${tree_tfdts}")
if(NOT tree_tfdts STREQUAL json_tfdts)
  fail(tree_values "tfdt values: tree ${tree_tfdts}, JSON ${json_tfdts}")
endif()
# Each moof holds a traf of track 1 then of track 2; each base decode time is the dts ffprobe gives
# the first frame of that traf.
file(STRINGS ${DATA}/av_90000_48000.frames.tsv reference)
list(REMOVE_AT reference 0)
set(dts_1)
set(dts_2)
foreach(row ${reference})
  string(REPLACE "\t" ";" f "${row}")
  list(GET f 1 track)
  list(GET f 4 dts)
  list(APPEND dts_${track} ${dts})
endforeach()
list(LENGTH tree_tfdts count)
if(NOT count EQUAL 10)
  fail(tree_values "${count} tfdt values, expected 10")
endif()
set(i 0)
foreach(value ${tree_tfdts})
  math(EXPR track "${i} % 2 + 1")
  list(FIND dts_${track} ${value} found)
  if(found EQUAL -1)
    fail(tree_values "tfdt ${value} is no dts of track ${track}")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
if(NOT out MATCHES "\n        mdhd\\[ +252 - 284 +\\) creation\\[264, \\+4\\)=0 modification\\[268, \\+4\\)=0 timescale\\[272, \\+4\\)=90000 duration\\[276, \\+4\\)=0\n")
  fail(tree_mdhd "no mdhd fields:\n${out}")
endif()
# --follow prints, fragment by fragment, the rows of --frames: the same table for a whole file, from a
# path or from standard input, in any chunk size; a stream that never completes a fragment fails. A
# file by path is watched until it has not grown for --idle seconds (default 2, 0: its current end).
run_mp4index(--frames ${av})
set(frames "${out}")
expect(follow 0 "${frames}" "" --follow ${av})
expect(follow_stdin 0 "${frames}" "" STDIN ${av} --follow -)
expect(follow_bytes 0 "${frames}" "" --follow --chunk 1 --rules strict ${av})
run_mp4index(--frames --track 2 ${av})
expect(follow_track 0 "${out}" "" --follow --idle 0 --track 2 ${av})
expect(follow_progressive 1 "REGEX ^track\toffset[^\n]*\n$" "mp4index: ${progressive}: 0x80020005 Need more data${progressive_why}\n"
       --follow --idle 0 --rules strict ${progressive})
expect(follow_and_frames 2 "" "REGEX --follow and --frames: choose one output" --frames --follow ${av})

# A writer appends the file in steps, 0.15 s apart, while --follow watches it: cut at each fragment's
# start and half-way through it, so the follower also sees fragments it must wait for. The output is
# that of --frames on the whole file, under both rule sets. The idle limit is far above the steps, so
# a writer slowed down by a loaded machine is still waited for.
run_mp4index(--tree ${av})
string(REGEX MATCHALL "\n  moof\\[ *[0-9]+" moofs "${out}")
string(REGEX REPLACE "\n  moof\\[ *" "" moofs "${moofs}")
file(SIZE ${av} av_size)
set(cuts)
set(previous 0)
foreach(start ${moofs} ${av_size})
  math(EXPR middle "(${previous} + ${start}) / 2")
  list(APPEND cuts ${middle} ${start})
  set(previous ${start})
endforeach()
set(grown ${CMAKE_CURRENT_BINARY_DIR}/grown.mp4)
set(append [=[f=$1; g=$2; shift 2; from=0
for to in "$@"; do tail -c +$((from + 1)) "$f" | head -c $((to - from)) >> "$g"; from=$to; sleep 0.15; done]=])
foreach(rules iso strict)
  run_mp4index(--frames --rules ${rules} ${av})
  set(want "${out}")
  file(WRITE ${grown} "")
  execute_process(COMMAND sh -c "${append}" sh ${av} ${grown} ${cuts}
                  COMMAND ${MP4INDEX} --follow --idle 5 --rules ${rules} ${grown}
                  RESULTS_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc STREQUAL "0;0")
    fail(follow_growing_${rules} "exit status ${rc}; stderr: ${err}")
  endif()
  expect_text(follow_growing_${rules} stdout "${out}" "${want}")
endforeach()

# A followed file that shrinks fails, as each feed of a source that shrank does: the writer cuts it
# once the first fragment's rows are out, and passes the rest of the output on.
file(COPY_FILE ${av} ${grown})
execute_process(COMMAND ${MP4INDEX} --follow --idle 2 ${grown}
                COMMAND sh -c "head -n 2; truncate -s 20000 \"$1\"; cat" sh ${grown}
                RESULTS_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc STREQUAL "1;0")
  fail(follow_shrinking "exit status ${rc}, expected 1;0; stderr: ${err}")
endif()
expect_text(follow_shrinking stderr "${err}" "mp4index: ${grown}: 0x80010004 Specified range not available\n")
string(REGEX MATCH "^[^\n]*\n[^\n]*\n" first_rows "${frames}")
expect_text(follow_shrinking stdout "${out}" "REGEX ^${first_rows}")
