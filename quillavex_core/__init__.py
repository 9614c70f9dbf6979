"""quillavex_core: build decision-making agents out of skills and train them against simulators."""
