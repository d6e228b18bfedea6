-- wrk: every other request gives n as no number, so that the page falls back
-- to its default through a NumberFormatException.
local count = 0
request = function()
    count = count + 1
    if count % 2 == 0 then
        return wrk.format("GET", "/?n=100")
    end
    return wrk.format("GET", "/?n=none")
end
