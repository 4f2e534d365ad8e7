target_sources(pellmore_gui PRIVATE
    upgrade/upgradewid.cpp upgrade/upgradewid.h forms/upgradewid.ui
)
