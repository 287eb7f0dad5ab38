# Compiler flags for a build of the package with AddressSanitizer and
# UndefinedBehaviorSanitizer (R_MAKEVARS_USER of tools/check-memory.sh).
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CXX14FLAGS = $(CXXFLAGS)
LDFLAGS = -fsanitize=address,undefined
