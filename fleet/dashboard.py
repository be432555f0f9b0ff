def check(fleet, healthy):
    return []
