target_sources(pellmore_core PRIVATE
    upgrade/pingprobe.cpp upgrade/pingprobe.h
    upgrade/upgradethread.cpp upgrade/upgradethread.h
)
target_sources(pellmore_gui PRIVATE
    upgrade/upgradewid.cpp upgrade/upgradewid.h forms/upgradewid.ui
)
