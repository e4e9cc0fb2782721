# The Debian packages the workflows need, for tools/workflow and .ci/run
# alike (sourced by both, which are bash).

# The demo workflow: a build of the programs.
demo_packages=(
    cmake g++          # the build
    libxxhash-dev      # the content hash, from its header
)

# The test workflow: the programs and their tests, built with clang.
test_packages=(
    cmake clang libclang-rt-14-dev libgtest-dev  # build, tests, libFuzzer
    libxxhash-dev                                # the content hash, from its header
)

# What lets the test workflow run the rest of its tests, each of which is
# skipped without them (and fails under CI, where CI is set).
test_lane_packages=(
    fiu-utils libfiu-dev                # injected system-call failures
    strace procps                       # stretching and counting a run's system calls,
                                        # and finding the run a test stops (pgrep)
    faketime                            # a build days after its commit
    bindfs                              # a view of a folder that passes no lock
    openssh-server sshfs                # a share whose server side the BBS writes
    lib32stdc++-12-dev libc6-dev-i386   # the DOS programs on the FreeDOS kernel
    lld llvm                            # (not g++-multilib, which the ARM compilers
    qemu-system-x86 mtools dosfstools   # conflict with)
    fdisk xz-utils
    mmdebstrap e2fsprogs                # and the Linux program on NFS and SMB and
                                        # through power cuts in a guest
)

# What CI's other workflows and the releases need besides.
ci_packages=(
    g++
    googletest g++-mingw-w64-x86-64-posix wine64 wine  # the Windows build, tested under Wine
    binutils dosbox                                    # the DOS build, tested under DOSBox
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf      # the ARM builds, against Debian's own
    libc6-dev:arm64 libstdc++-12-dev:arm64             # libraries for arm64 and armhf,
    libc6-dev:armhf libstdc++-12-dev:armhf             # tested under qemu-user
    qemu-user
    git python3 unzip zip strip-nondeterminism lintian # the releases and their tests
    man-db diffoscope-minimal disorderfs               # (binutils-multiarch: diffoscope
    binutils-multiarch                                 # reads the ARM programs too)
    dpkg-dev debhelper                                 # the distribution's source package
)
