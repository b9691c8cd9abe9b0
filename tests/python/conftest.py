def pytest_configure(config):
    config.addinivalue_line("markers", "slow: needs a lot of memory or time")
