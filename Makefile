# The README's two commands, and a few helpers.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps test demo build-test build-release clean format fuzz bench

all: build-release

deps:
	./scripts/install-deps

build-test: deps
	$(CMAKE) -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DHALVISTRA_SANITIZE=ON -DHALVISTRA_WERROR=ON
	$(CMAKE) --build build/test -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

build-release: deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS) --target halvistra

# Runs the service in the foreground on the built-in simulated rig; Ctrl+C stops it.
demo: build-release
	mkdir -p build/demo/config build/demo/logs
	cp config/demo.jsonc build/demo/config/config.jsonc
	HALVISTRA_CONFIG_PATH=$(CURDIR)/build/demo/config HALVISTRA_LOG_PATH=$(CURDIR)/build/demo/logs \
		./build/release/src/service/host/halvistra

bench: deps
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF -DHALVISTRA_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)

# libFuzzer over the kit's SDP readers, built with clang, ASan and UBSan (not part of `make test`).
# FUZZ_SECONDS sets the run time; the corpus and any crash files stay in build/fuzz.
FUZZ_SECONDS ?= 600
FUZZ_CXX ?= clang++
FUZZ_SOURCES = fuzz/sdp_fuzz.cpp platform/nmos/sdp.cpp platform/nmos/sdp_parameters.cpp \
	platform/nmos/rtp_transport_file.cpp
fuzz:
	mkdir -p build/fuzz/corpus
	printf '%s\r\n' 'v=0' 'o=- 1700000001 1700000000 IN IP4 192.168.10.20' 's=ST2110-20 Video Stream' 't=0 0' \
		'a=group:DUP PRIMARY SECONDARY' 'm=video 5004 RTP/AVP 96' 'c=IN IP4 239.10.0.1/32' \
		'a=source-filter: incl IN IP4 239.10.0.1 192.168.10.20' 'a=rtpmap:96 raw/90000' \
		'a=fmtp:96 width=1920; height=1080; exactframerate=60000/1001; depth=10; sampling=YCbCr-4:2:2; colorimetry=BT709; interlace=1; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; TCS=HLG' \
		'a=ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:127' 'a=mediaclk:direct=0' 'a=mid:PRIMARY' \
		'm=video 5006 RTP/AVP 96' 'c=IN IP4 239.11.0.1/32' 'a=source-filter: incl IN IP4 239.11.0.1 192.168.11.20' \
		'a=rtpmap:96 raw/90000' 'a=ts-refclk:ptp=IEEE1588-2008:traceable' 'a=mediaclk:direct=0' 'a=mid:SECONDARY' \
		> build/fuzz/corpus/seed-video-dup.sdp
	printf '%s\r\n' 'v=0' 'o=- 1 2 IN IP6 2001:db8::20' 's= ' 'i=info' 'u=http://example.com' 'e=a@example.com' \
		'p=+1 555' 'c=IN IP6 ff3e::10/2' 'b=AS:100' 't=0 0' 'r=7d 1h 0 25h' 'z=2882844526 -1h' 'k=prompt' \
		'a=recvonly' 'a=source-filter:incl IN IP6 * 2001:db8::20' 'a=ts-refclk:localmac=40-a3-6b-a0-2b-d2' \
		'm=audio 5004/2 RTP/AVP 97 98' 'i=title' 'c=IN IP4 239.1.1.1/16/2' 'b=CT:5' 'a=rtpmap:97 L24/48000/16' \
		'a=fmtp:97 channel-order=SMPTE2110.(U01,U02,U03,U04)' 'a=ptime:0.125' 'a=maxptime:1' 'a=framerate:29.97' \
		'a=mediaclk:sender' 'm=video 0 RTP/AVP 100' 'c=IN IP4 192.168.1.2' 'a=rtpmap:100 smpte291/90000' \
		'a=fmtp:100 VPID_Code=0' > build/fuzz/corpus/seed-audio-full.sdp
	printf '%s\n' '"v=0"' '"o=- "' '"s="' '"t=0 0"' '"m=video "' '"m=audio "' '"c=IN IP4 "' '"c=IN IP6 "' \
		'"a=rtpmap:"' '"a=fmtp:"' '"a=ptime:"' '"a=mid:"' '"a=group:DUP "' '"a=source-filter: incl IN IP4 "' \
		'"a=ts-refclk:ptp=IEEE1588-2008:"' '"traceable"' '"a=mediaclk:direct="' '"RTP/AVP"' '"\x0d\x0a"' \
		'"exactframerate="' '"colorimetry="' '"sampling="' '"width="' '"depth="' '"/32"' '"239.1.1.1"' \
		'"ff3e::1"' > build/fuzz/sdp.dict
	$(FUZZ_CXX) -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
		-D_TURN_OFF_PLATFORM_STRING -Iplatform -Isrc $(FUZZ_SOURCES) \
		-lcpprest -lboost_system -lssl -lcrypto -lpthread -o build/fuzz/sdp_fuzz
	cd build/fuzz && ./sdp_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -dict=sdp.dict corpus

format:
	find src platform tests bench -name '*.h' -o -name '*.cpp' | grep -v '^tests/schemas' | xargs clang-format -i

clean:
	rm -rf build
