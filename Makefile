# The two entry points of the README. Both install what is missing, then build with CMake + Ninja.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# ccache hits across fresh clones: paths are made relative to the source root.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: run test build deps configure clean

# Without ARGS: a local demo (an S3 server and kav in front of it, see scripts/run-demo); with ARGS,
# kav alone as given.
run: build
ifeq ($(strip $(ARGS)),)
	@./scripts/run-demo $(BUILD_DIR)
else
	./$(BUILD_DIR)/kav $(ARGS)
endif

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS); status=$$?; \
	  if [ $$status -ne 0 ]; then $(CURDIR)/scripts/failure-summary .; fi; exit $$status

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

deps:
	@./scripts/install-deps

clean:
	rm -rf $(BUILD_DIR)
