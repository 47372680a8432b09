#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Xvfb with a JACK server, then every
# fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build_start=$(date +%s)
bash scripts/build.sh
build_end=$(date +%s)

set +e
xvfb-run -a -s "-screen 0 1920x1080x24" \
  bash scripts/with-jack.sh ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
status=$?
# The Studio engine benchmark, briefly: it fails when a stage it times did nothing.
build/benchmarks/studio_benchmark --quick || status=1
# The shared engine's benchmarks, briefly: they fail when the output is silent or a stage did nothing.
xvfb-run -a -s "-screen 0 1920x1080x24" build/benchmarks/multi_device_callback_benchmark --quick || status=1
build/benchmarks/shared_engine_jack_benchmark --quick || status=1
# The pull path through the bridge, briefly: it fails when the pulled audio is silent, empty or has a gap.
build/benchmarks/pull_audio_bench --quick || status=1
test_end=$(date +%s)
FUZZ_JOBS="$(nproc)" bash scripts/fuzz.sh 30
fuzz_status=$?
set -e
fuzz_end=$(date +%s)

echo "build time: $((build_end - build_start)) s, test time: $((test_end - build_end)) s, fuzz time: $((fuzz_end - test_end)) s"
if [ $status -ne 0 ]; then
  exit $status
fi
exit $fuzz_status
