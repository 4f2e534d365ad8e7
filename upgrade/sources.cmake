target_sources(pellmore_core PRIVATE
    upgrade/pingprobe.cpp upgrade/pingprobe.h
    upgrade/upgradethread.cpp upgrade/upgradethread.h
)
